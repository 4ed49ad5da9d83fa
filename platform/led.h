#ifndef LED_H
#define LED_H

#include <QByteArray>
#include <QString>

// A board LED, written through its brightness file. The file is opened, written and closed
// on every set (the driver sees each value as the single write it is); the path is built
// once, so the hub's tick pays only for the three system calls.
class Led
{
public:
    explicit Led(const QString &name, const QString &root = QStringLiteral("/sys/class/leds/"));

    // Silent when there is no such LED.
    void set(int value) const;

private:
    QByteArray path;
};

#endif

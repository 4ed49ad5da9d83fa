#ifndef WEB_ACCESS_KEY_H
#define WEB_ACCESS_KEY_H

#include <QByteArray>
#include <QString>
#include <QUrl>

// The web interface's access key (optional, off while empty): a client must open
// ws://<unit>:8080/?key=<key>; any other is closed with code 1008 before it hears anything.
class WebAccessKey
{
public:
    void set(const QString &key);
    bool open() const { return key.isEmpty(); }

    // Whether the WebSocket request URL carries the key as its query parameter "key".
    // Compared in constant time, so that the answer's timing tells nothing about how much
    // of a guess was right.
    bool admits(const QUrl &request_url) const;

private:
    QByteArray key;
};

#endif

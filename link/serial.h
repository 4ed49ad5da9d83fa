#ifndef SERIAL_H
#define SERIAL_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

// The RS-232 pass-through port, polled every 10 ms while bytes arrive.
class SerialServer : public QObject
{
    Q_OBJECT
public:
    explicit SerialServer(QString port_name = QStringLiteral("/dev/ttyS2"));

    // Each setter returns false only when the open port refused the value (and logs it).
    // A pseudo-terminal or a board without modem lines has no such line: the setter returns
    // true and the line keeps what it can (a pseudo-terminal keeps 8 data bits, no parity).
    bool set_baud(int baud);
    bool set_parity(QSerialPort::Parity parity);
    bool set_data_bits(QSerialPort::DataBits bits);
    bool set_stop_bits(QSerialPort::StopBits bits);
    bool set_flow_control(QSerialPort::FlowControl flow);
    bool set_dtr(bool on);
    bool set_rts(bool on);
    bool set_break(bool on);
    // Drops what the port received and not yet handed on, and/or what waits to go out.
    void purge(bool received, bool unsent);
    // The modem lines as they are now; none on a port without them.
    QSerialPort::PinoutSignals pinout();
    // What send() queued and the port has not yet taken.
    qint64 unsent() const;
    // A pseudo-terminal (a test rig, a virtual port) has no parity, data-size or modem lines
    // of its own: a setting it refuses is still taken as asked by a network client.
    bool pseudo_terminal() const { return pty; }
    void send(QByteArray data);
    // On: bytes are handed on as soon as the port reports them instead of on the 10 ms
    // poll, for request/response protocols that feel every millisecond.
    void set_immediate(bool on);

signals:
    void serial_data(QByteArray data);
    // The port took some of what waited (unsent() went down).
    void bytes_written();

private slots:
    void serial_read();
    void timer_timeout();

private:
    void arm_poll();
    // Whether a failed setting means "refused": not for a line the device does not have.
    bool refused(bool ok, const char *what);

    QElapsedTimer poll_grid;
    QTimer timer;
    // What the port buffered, read in one piece; reused from chunk to chunk while no
    // receiver keeps the last one.
    QByteArray chunk;
    QSerialPort port;
    int baud = 115200;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    bool immediate = false;
    bool pty = false;
};

#endif

#ifndef RS232_TCP_SERVER_H
#define RS232_TCP_SERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include "link-allow.h"
#include "rs232-line.h"
#include "telnet-com-port.h"

class QTcpServer;
class QTcpSocket;

// The RS-232 port as a network serial port: raw TCP or RFC 2217 (Telnet COM-PORT option).
// Bytes the hub hands to send_to_clients() go to every client; bytes from any client come out
// of port_data() in the order they arrived. In rfc2217 mode a client's line requests come out
// of line_requested(); the hub applies what the port takes and tells set_line() what the
// line has now, before the signal returns, and the answer carries that. When the last client
// leaves, restore_settings() asks the hub to put config.conf's settings back. It never calls
// another service.
//
// The listener is open while the port is non-zero and set_open(true) (standalone mode); else
// it is closed and its clients disconnected.
//
// Bounds: at most MAX_CLIENTS clients (a further one, and one outside the allow list, is
// closed before a byte of it is read); a client with more than MAX_UNSENT bytes not taken
// is disconnected, the others go on. While set_port_busy(true) no client is read, so the
// clients' own TCP windows hold back what the line cannot take yet (READ_BUFFER a client).
class Rs232_tcp_server : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Raw, Rfc2217 };
    static constexpr int MAX_CLIENTS = 4;
    static constexpr qint64 MAX_UNSENT = 1024 * 1024;
    static constexpr qint64 READ_BUFFER = 64 * 1024;

    explicit Rs232_tcp_server(QObject *parent = nullptr);
    ~Rs232_tcp_server() override;

    // 0 closes the listener and every client; the same port does nothing. A port that
    // cannot be listened on is logged.
    void set_port(quint16 port);
    // A change disconnects every client: they spoke the other protocol.
    void set_mode(Mode mode);
    // "raw" or "rfc2217"; anything else is rfc2217.
    static Mode mode_of(const QString &text);
    // IPv4 addresses or CIDR ranges, as link_allow; empty = anyone. For connections made
    // from now on.
    void set_allow(const QList<QString> &entries);
    // False (client or server mode): the port belongs to the unit link.
    void set_open(bool open);
    // What the line has now: config.conf's settings at first and after restore_settings(),
    // or what the hub applied for line_requested().
    void set_line(const Rs232Line &line);
    // The modem lines (rfc2217::modem_state() bits); a change is notified to the clients
    // whose modem-state mask covers it, with RFC 2217's delta bits.
    void set_modem_state(quint8 state);
    // Line-state bits (RFC 2217: break, framing, parity, overrun ...), notified to the
    // clients whose line-state mask covers them.
    void set_line_state(quint8 state);
    // True while the port still has much to write: clients are not read meanwhile.
    void set_port_busy(bool busy);

    void send_to_clients(const QByteArray &port_bytes);

    quint16 port() const;
    int clients() const { return connections.size(); }
    const Rs232Line &line() const { return current; }

signals:
    // Client bytes for the port.
    void port_data(QByteArray data);
    void line_requested(Rs232Line wanted);
    // RFC 2217 PURGE-DATA: `received` = what the port received and not yet handed on,
    // `unsent` = what waits to go out of the port.
    void purge_requested(bool received, bool unsent);
    void restore_settings();
    void clients_changed(int count);

private:
    struct Client
    {
        TelnetComPort codec;
        QByteArray held; // port bytes while the client asked for FLOWCONTROL-SUSPEND
        bool suspended = false;
        quint8 modem_mask = 0xff; // RFC 2217's defaults
        quint8 line_mask = 0;
        bool modem_told = false;
    };

    void accept_pending();
    void read(QTcpSocket *socket, bool last = false);
    void request(QTcpSocket *socket, const TelnetComPort::Event &e);
    // Applies `wanted` through the hub and returns the answer's value for `command`.
    void change(const Rs232Line &wanted);
    void write(QTcpSocket *socket, const QByteArray &bytes);
    void notify_others(QTcpSocket *except, const QByteArray &bytes);
    void drop(QTcpSocket *socket);
    void close_all();
    void update_listener();

    QTcpServer *listener = nullptr;
    QHash<QTcpSocket *, Client> connections;
    LinkAllowList allow;
    Mode mode = Mode::Rfc2217;
    quint16 wanted_port = 0;
    bool open = false;
    bool port_busy = false;
    Rs232Line current;
    quint8 modem = 0;
    quint8 line_bits = 0;
};

#endif

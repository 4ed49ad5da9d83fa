#ifndef GPI_CLIENT_H
#define GPI_CLIENT_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include "repeat-log.h"

#include "link-connection.h"
#include "link-log.h"
#include "link-packet.h"
#include "link-tls.h"

// Connecting end of the unit link.
class Gpi_client : public QObject
{
    Q_OBJECT
public:
    explicit Gpi_client(quint16 port = 11010);
    ~Gpi_client() override;

    void enable(int on);
    void set_dst(QString dst);
    int status();
    // As Gpi_server::set_psk: a change ends the current connection.
    void set_psk(const QString &hex);
    void send_gpo(QList<int> gpo);
    void send_serial(QByteArray data);

signals:
    void cmd_serial(QByteArray data);
    void cmd_gpi(QList<int> gpi);
    void refresh();

private slots:
    void timer_timeout();
    void keepalive_timeout();
    void connected();

private:
    // The socket and its connection for the key in force: a socket that can do TLS only
    // while a key is set, since making one loads and initialises OpenSSL (some 6 MB resident)
    // that a unit without a key never needs.
    void make_socket();
    QSslSocket *ssl() const;
    void send_keepalive();
    bool linked();
    void drop();

    int enabled = 0;
    QString dst;
    QTimer timer;
    QTimer keepalive_timer;
    LinkTls tls;
    // Only its per-address log limit is used: the lines of a keyless end.
    LinkAllowList mismatch_log;
    // A peer sending packets of unknown types must not grow the log without bound.
    RepeatLog unknown_log { QStringLiteral("Unknown message"), lc_link };
    quint16 port;
    // One socket for all attempts; `link` reads and writes it and goes first.
    std::unique_ptr<QTcpSocket> socket;
    // Of the current attempt; timed from the attempt's start until the server's handshake.
    std::unique_ptr<LinkConnection> link;
    // The packets of the last RS-232 chunk; its memory is reused for the next.
    QByteArray serial_packets;
};

#endif

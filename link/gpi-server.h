#ifndef GPI_SERVER_H
#define GPI_SERVER_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include "repeat-log.h"

#include "link-allow.h"
#include "link-connection.h"
#include "link-log.h"
#include "link-tls.h"

class QTcpServer;
class QTcpSocket;

// One accepted link connection; its receiver is timed from acceptance until the client's
// handshake.
using client_data_t = LinkConnection;

// Listening end of the unit link (TCP port 11010).
class Gpi_server : public QObject
{
    Q_OBJECT
public:
    explicit Gpi_server(quint16 port = 11010);
    ~Gpi_server() override;

    void enable(int on);
    int status();
    void send_gpi(QList<int> gpi);
    void send_serial(QByteArray data);
    // Peers outside a non-empty list are closed on acceptance, before any handshake.
    void set_allow(const QList<QString> &entries);
    // A 64-digit hexadecimal key puts every connection inside TLS; an empty one leaves the
    // link in the clear. A change ends the connections made under the old setting.
    void set_psk(const QString &hex);

signals:
    void cmd_serial(QByteArray data);
    void cmd_gpo(QList<int> gpo);
    void refresh();

private slots:
    void onNewConnection();
    void socketDisconnected();
    void timer_timeout();

private:
    void send_packets(const QByteArray &packets);
    client_data_t *get_client(QTcpSocket *socket);
    void remove_client(QTcpSocket *socket);
    void disconnect_all();
    void make_room_for_one_more();
    void drop(client_data_t *client);
    bool admitted(QTcpSocket *socket);

    int enabled = 0;
    // Declared before the listener, which refers to it.
    LinkTls tls;
    QTcpServer *server = nullptr;
    // Owned here; each is deleted when its socket goes.
    QList<client_data_t *> clients;
    // The packets of the last RS-232 chunk; its memory is reused for the next.
    QByteArray serial_packets;
    QTimer timer;
    LinkAllowList allow;
    // Only its per-address log limit is used: peers that speak TLS to a keyless unit.
    LinkAllowList tls_peer_log;
    // A peer or a crowd of them must not grow the log without bound.
    RepeatLog disconnect_log { QStringLiteral("socketDisconnected"), lc_link };
    RepeatLog handshake_log { QStringLiteral("Handshake ok"), lc_link };
    RepeatLog unknown_log { QStringLiteral("Unknown message"), lc_link };
    RepeatLog fault_log { QStringLiteral("Bad packet"), lc_link };
};

#endif

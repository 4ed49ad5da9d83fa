#include "gpi-server.h"

#include <algorithm>

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QVarLengthArray>

#include "link-packet.h"
#include "link-tcp-server.h"

Gpi_server::Gpi_server(quint16 port)
    : server(new LinkTcpServer(tls, this))
{
    // The unit then never takes a link peer; everything else still runs.
    if (!server->listen(QHostAddress::Any, port))
        qCWarning(lc_link) << "Unable to listen for the unit link on port" << port
                           << server->errorString();
    connect(server, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
    connect(&timer, SIGNAL(timeout()), this, SLOT(timer_timeout()));
    timer.start(1000);
}

// The sockets die with `server`; they must not call back into a half-destroyed object.
Gpi_server::~Gpi_server()
{
    for (client_data_t *client : qAsConst(clients))
        client->socket()->disconnect(this);
    qDeleteAll(clients);
    clients.clear();
}

void Gpi_server::enable(int on)
{
    enabled = on;
    if (on == 0)
        disconnect_all();
}

// With a key, a peer counts once it has proved it: a connection still in (or stalled in) its
// TLS handshake is no link.
int Gpi_server::status()
{
    if (!tls.enabled())
        return clients.isEmpty() ? 0 : 1;
    for (client_data_t *client : qAsConst(clients)) {
        const auto *ssl = qobject_cast<const QSslSocket *>(client->socket());
        if (ssl && ssl->isEncrypted())
            return 1;
    }
    return 0;
}

void Gpi_server::send_gpi(QList<int> gpi)
{
    send_packets(link_states_packet(LINK_GPI_STATES, gpi));
}

void Gpi_server::send_serial(QByteArray data)
{
    // Built only for a linked peer: the hub hands every chunk to both link ends.
    if (std::any_of(clients.cbegin(), clients.cend(),
                    [](client_data_t *c) { return c->receiver().handshaken(); })) {
        link_serial_packets(data, serial_packets);
        send_packets(serial_packets);
    }
}

// Dropping a client edits `clients`: the linked ones are listed first.
void Gpi_server::send_packets(const QByteArray &packets)
{
    QVarLengthArray<QPointer<client_data_t>, 4> linked;
    for (client_data_t *client : qAsConst(clients)) {
        if (client->receiver().handshaken())
            linked.append(client);
    }
    for (const QPointer<client_data_t> &client : qAsConst(linked)) {
        if (client)
            client->write_packets(packets);
    }
}

client_data_t *Gpi_server::get_client(QTcpSocket *socket)
{
    for (client_data_t *client : qAsConst(clients)) {
        if (client->socket() == socket)
            return client;
    }
    return nullptr;
}

void Gpi_server::remove_client(QTcpSocket *socket)
{
    client_data_t *client = get_client(socket);
    if (!client)
        return;
    clients.removeOne(client);
    delete client;
}

// Closing a socket runs socketDisconnected() at once, which edits `clients`: the sockets are
// listed first.
void Gpi_server::disconnect_all()
{
    QList<QTcpSocket *> sockets;
    for (client_data_t *client : qAsConst(clients))
        sockets.append(client->socket());
    for (QTcpSocket *socket : qAsConst(sockets))
        socket->close();
}

// A flood of connections that never send their handshake must not pile up until the
// program runs out of file descriptors (and the listener stops accepting): past a small
// number, the connection that has waited longest makes room. A real client answers the
// handshake at once, so it never waits long enough to be the oldest.
void Gpi_server::make_room_for_one_more()
{
    int waiting = 0;
    client_data_t *oldest = nullptr;
    for (client_data_t *client : qAsConst(clients)) {
        if (client->receiver().handshaken())
            continue;
        if (!oldest)
            oldest = client;
        ++waiting;
    }
    if (waiting >= LINK_MAX_WAITING)
        drop(oldest);
}

void Gpi_server::onNewConnection()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        if (enabled == 0 || tls.broken() || !admitted(socket)) {
            socket->close();
            socket->deleteLater();
            continue;
        }
        make_room_for_one_more();
        // A client that never sends its handshake is timed from here.
        auto *client = new client_data_t(socket, LINK_GPO_STATES, link_now_seconds(),
                                         "Peer not reading",
                                         { &handshake_log, &unknown_log, &fault_log });
        clients.append(client);
        connect(client, &LinkConnection::handshaken, this, &Gpi_server::refresh);
        connect(client, &LinkConnection::states, this, &Gpi_server::cmd_gpo);
        connect(client, &LinkConnection::serial, this, &Gpi_server::cmd_serial);
        // The listening end answers each keepalive; the connecting end sends them.
        connect(client, &LinkConnection::keepalive, this,
                [client] { client->write_packets(link_keepalive_packet()); });
        connect(client, &LinkConnection::speaks_tls, this, [this, socket] {
            LinkTls::log_peer_has_key(tls_peer_log, socket->peerAddress(), link_now_seconds());
        });
        connect(client, &LinkConnection::refused, this, [this, client] { drop(client); });
        connect(client, &LinkConnection::failed, this, [this, client] { drop(client); });
        connect(socket, SIGNAL(disconnected()), this, SLOT(socketDisconnected()));
        // A states packet must not wait for the acknowledgement of earlier RS-232 data.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Under TLS the handshake waits in the socket until the peer has proved the key.
        if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
            tls.prepare(ssl);
            ssl->startServerEncryption();
        }
        client->send_handshake();
    }
}

void Gpi_server::set_allow(const QList<QString> &entries)
{
    allow.set(entries);
}

void Gpi_server::set_psk(const QString &hex)
{
    if (tls.set_key(hex))
        disconnect_all();
}

bool Gpi_server::admitted(QTcpSocket *socket)
{
    const QHostAddress peer = socket->peerAddress();
    if (allow.permits(peer))
        return true;
    if (allow.should_log(peer, link_now_seconds()))
        qCDebug(lc_link) << "Link connection refused:" << LinkAllowList::ipv4_of(peer).toString();
    return false;
}

void Gpi_server::socketDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (socket) {
        remove_client(socket);
        socket->deleteLater();
    }
    if (disconnect_log.pass())
        qCDebug(lc_link) << "socketDisconnected";
}

// Ends a connection at once, unsent bytes and all: the peer broke the protocol or went
// silent, so there is nothing worth flushing and no reason to wait for it. The record may
// already be gone once the socket is aborted.
void Gpi_server::drop(client_data_t *client)
{
    QTcpSocket *socket = client->socket();
    socket->abort();
    remove_client(socket);
    socket->deleteLater();
}

void Gpi_server::timer_timeout()
{
    const qint64 now = link_now_seconds();
    for (client_data_t *client : qAsConst(clients)) {
        if (client->receiver().timed_out(now)) {
            qCDebug(lc_link) << "client timeout";
            auto *ssl = qobject_cast<QSslSocket *>(client->socket());
            if (ssl && !ssl->isEncrypted() && !LinkTls::asked(ssl))
                tls.log_no_tls(ssl->peerAddress(), now);
            // Dropping edits `clients`; one client per tick, so the walk ends here.
            drop(client);
            return;
        }
    }
}

#include "gpi-client.h"

#include <QSslSocket>

#include "link-packet.h"

Gpi_client::Gpi_client(quint16 port)
    : port(port)
{
    make_socket();
    connect(&timer, SIGNAL(timeout()), this, SLOT(timer_timeout()));
    timer.start(1000);
    connect(&keepalive_timer, SIGNAL(timeout()), this, SLOT(keepalive_timeout()));
    keepalive_timer.start(5000);
}

Gpi_client::~Gpi_client()
{
    socket->disconnect(this);
    socket->abort();
}

void Gpi_client::make_socket()
{
    if (socket) {
        socket->disconnect(this);
        socket->abort();
    }
    link.reset();
    if (tls.enabled()) {
        auto *s = new QSslSocket;
        tls.prepare(s);
        socket.reset(s);
    } else {
        socket.reset(new QTcpSocket);
    }
    link = std::make_unique<LinkConnection>(socket.get(), LINK_GPI_STATES, 0, "Server not reading",
                                            LinkConnection::Logs { nullptr, &unknown_log, nullptr });
    connect(socket.get(), SIGNAL(connected()), this, SLOT(connected()));
    connect(link.get(), &LinkConnection::handshaken, this, [this] {
        link->send_handshake();
        emit refresh();
    });
    connect(link.get(), &LinkConnection::states, this, &Gpi_client::cmd_gpi);
    connect(link.get(), &LinkConnection::serial, this, &Gpi_client::cmd_serial);
    connect(link.get(), &LinkConnection::speaks_tls, this, [this] {
        LinkTls::log_peer_has_key(mismatch_log, socket->peerAddress(), link_now_seconds());
    });
    // Nothing has been sent on this connection yet, so there is nothing to cut short.
    connect(link.get(), &LinkConnection::refused, socket.get(), &QTcpSocket::close);
    // A server with a key waits in silence for a TLS client hello and drops this keyless end
    // at its time-out, before this end's own time-out check comes round.
    connect(socket.get(), &QAbstractSocket::disconnected, this, [this] {
        if (!tls.enabled() && !link->heard() && link->receiver().timed_out(link_now_seconds()))
            LinkTls::log_server_silent(mismatch_log, QHostAddress(dst), link_now_seconds());
    });
    connect(link.get(), &LinkConnection::failed, this, &Gpi_client::drop);
}

QSslSocket *Gpi_client::ssl() const
{
    return tls.enabled() ? static_cast<QSslSocket *>(socket.get()) : nullptr;
}

void Gpi_client::enable(int on)
{
    if (on != enabled)
        socket->close();
    enabled = on;
}

void Gpi_client::set_dst(QString d)
{
    dst = d;
}

// Called from the hub, never from inside a signal of the socket it replaces.
void Gpi_client::set_psk(const QString &hex)
{
    const bool had_tls = tls.enabled();
    if (!tls.set_key(hex))
        return;
    if (tls.enabled() != had_tls)
        make_socket();
    else
        socket->abort();
}

int Gpi_client::status()
{
    return link->receiver().handshaken() ? 1 : 0;
}

bool Gpi_client::linked()
{
    return link->receiver().handshaken() && socket->state() == QAbstractSocket::ConnectedState;
}

void Gpi_client::send_gpo(QList<int> gpo)
{
    if (linked())
        link->write_packets(link_states_packet(LINK_GPO_STATES, gpo));
}

void Gpi_client::send_serial(QByteArray data)
{
    if (linked()) {
        link_serial_packets(data, serial_packets);
        link->write_packets(serial_packets);
    }
}

void Gpi_client::send_keepalive()
{
    if (linked())
        link->write_packets(link_keepalive_packet());
}

void Gpi_client::timer_timeout()
{
    if (socket->state() != QAbstractSocket::UnconnectedState || dst.isEmpty() || enabled == 0
        || tls.broken())
        return;
    // Until the server's handshake arrives, the time-out counts from this attempt.
    link->restart(link_now_seconds());
    qCDebug(lc_link) << "Connecting";
    if (QSslSocket *s = ssl())
        s->connectToHostEncrypted(dst, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    else
        socket->connectToHost(dst, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void Gpi_client::connected()
{
    qCDebug(lc_link) << "Connected";
    // A states packet must not wait for the acknowledgement of earlier RS-232 data.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

// Ends the connection at once, unsent bytes and all; the connection check starts a new
// attempt on its next tick.
void Gpi_client::drop()
{
    socket->abort();
}

void Gpi_client::keepalive_timeout()
{
    send_keepalive();
    if (link->receiver().timed_out(link_now_seconds())
        && socket->state() == QAbstractSocket::ConnectedState) {
        qCDebug(lc_link) << "server timeout";
        if (!tls.enabled() && !link->heard())
            LinkTls::log_server_silent(mismatch_log, socket->peerAddress(), link_now_seconds());
        else if (QSslSocket *s = ssl(); s && !s->isEncrypted() && !LinkTls::asked(s))
            tls.log_no_tls(socket->peerAddress(), link_now_seconds());
        drop();
    }
}

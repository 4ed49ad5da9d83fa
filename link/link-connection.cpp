#include "link-connection.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>

#include "link-log.h"
#include "link-packet.h"
#include "repeat-log.h"
#include "vgpi-constants.h"
#include "write-through.h"

namespace {
bool passes(RepeatLog *log)
{
    return !log || log->pass();
}

// A TLS handshake record (content type 22, major version 3).
bool tls_record(const QByteArray &bytes)
{
    return bytes.size() >= 2 && quint8(bytes[0]) == 0x16 && quint8(bytes[1]) == 0x03;
}

// The socket of a link with a key, which writes only through its TLS layer.
QSslSocket *encrypting(QTcpSocket *socket)
{
    auto *ssl = qobject_cast<QSslSocket *>(socket);
    return ssl && ssl->mode() != QSslSocket::UnencryptedMode ? ssl : nullptr;
}
} // namespace

LinkConnection::LinkConnection(QTcpSocket *socket, int states_type, qint64 now,
                               const char *not_reading, Logs logs, QObject *parent)
    : QObject(parent),
      sock(socket),
      states_type(states_type),
      machine(states_type, now),
      not_reading(not_reading),
      logs(logs)
{
    connect(sock, &QTcpSocket::readyRead, this, &LinkConnection::read);
}

void LinkConnection::restart(qint64 now)
{
    machine = LinkReceiver(states_type, now);
    got_bytes = false;
}

void LinkConnection::send_handshake()
{
    sock->write(reinterpret_cast<const char *>(VGPI_LINK_HANDSHAKE), sizeof VGPI_LINK_HANDSHAKE);
}

void LinkConnection::write_packets(const QByteArray &packets)
{
    if (QSslSocket *ssl = encrypting(sock)) {
        // Encrypted bytes wait below the TLS layer's own buffer: both count.
        const qint64 unsent = ssl->bytesToWrite() + ssl->encryptedBytesToWrite();
        if (unsent > LINK_MAX_UNSENT) {
            qCDebug(lc_link) << not_reading << unsent;
            emit failed();
            return;
        }
        ssl->write(packets);
        ssl->flush();
        return;
    }
    if (sock->bytesToWrite() > LINK_MAX_UNSENT) {
        qCDebug(lc_link) << not_reading << sock->bytesToWrite();
        emit failed();
        return;
    }
    write_through(*sock, sock->socketDescriptor(), FdKind::Socket, packets);
}

// A slot connected to a signal emitted below may close the connection or delete this
// object, so both are checked again for every event. The socket's bytes go into the receive
// machine only as it needs them, so a pass ends with nothing complete left unread.
void LinkConnection::read()
{
    const QPointer<LinkConnection> alive(this);
    while (alive && sock->isOpen()) {
        const link_event_t event = machine.next(link_now_seconds());
        if (event.kind == link_event_t::NONE) {
            // A machine that stopped reading takes nothing, which also ends the pass.
            const qint64 n = qMin<qint64>(machine.room(), sock->bytesAvailable());
            if (n == 0)
                return;
            got_bytes = true;
            incoming.resize(int(n));
            const qint64 got = sock->read(incoming.data(), n);
            if (got <= 0 || machine.feed(incoming.constData(), int(got)) == 0)
                return;
        } else if (!take(event)) {
            return;
        }
    }
}

// False once the connection is given up; this object may be gone then.
bool LinkConnection::take(const link_event_t &event)
{
    switch (event.kind) {
    case link_event_t::HANDSHAKE:
        if (passes(logs.handshake))
            qCDebug(lc_link) << "Handshake ok" << machine.buffered() + sock->bytesAvailable();
        emit handshaken();
        return true;
    case link_event_t::STATES:
        emit states(event.states);
        return true;
    case link_event_t::SERIAL:
        emit serial(event.data);
        return true;
    case link_event_t::KEEPALIVE:
        emit keepalive();
        return true;
    case link_event_t::UNKNOWN:
        if (passes(logs.unknown))
            qCDebug(lc_link) << "Unknown message" << event.type;
        return true;
    case link_event_t::BAD_HANDSHAKE:
        if (tls_record(event.data))
            emit speaks_tls();
        emit refused();
        return false;
    case link_event_t::BAD_HEADER:
        if (passes(logs.fault))
            qCDebug(lc_link) << "Bad packet header" << event.data.toHex(' ');
        break;
    case link_event_t::BAD_SERIAL:
        if (passes(logs.fault))
            qCDebug(lc_link) << "Bad serial data" << event.data.toHex(' ');
        break;
    case link_event_t::NONE:
        break;
    }
    emit failed();
    return false;
}

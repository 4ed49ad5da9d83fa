/*
 * Frames a text message once and writes it straight onto each client's TCP or TLS socket. handed()
 * queues transports entering the WebSocket handshake, adopt() pairs a finished client with its
 * queued transport by peer address and port, send() looks the pair up, and forget() and clear()
 * drop pairs. handed() must run before the server hands out that client, or adopt() finds nothing.
 */
#include "web-fanout.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>

#include "write-through.h"

QByteArray web_text_frame(const QByteArray &utf8)
{
    const quint64 n = quint64(utf8.size());
    QByteArray frame;
    frame.reserve(utf8.size() + 10);
    frame.append(char(0x81)); // FIN, text
    // For example, a 300-byte payload gives 0x81, 126, 0x01, 0x2C, then the payload.
    if (n < 126) {
        frame.append(char(n));
    } else if (n <= 0xFFFF) {
        frame.append(char(126));
        frame.append(char(n >> 8));
        frame.append(char(n & 0xFF));
    } else {
        frame.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((n >> shift) & 0xFF));
    }
    frame.append(utf8);
    return frame;
}

void WebFanout::handed(QTcpSocket *transport)
{
    // Null entries are transports deleted since they were handed. Removing them first means the
    // cap counts only live ones.
    waiting.removeAll(QPointer<QTcpSocket>());
    if (waiting.size() >= MAX_HANDSHAKING)
        waiting.removeFirst();
    waiting.append(transport);
}

// The server keeps no link from a client to its transport; the two share the peer's
// address and port, which no other open connection of the port can have.
void WebFanout::adopt(QWebSocket *client)
{
    for (int k = 0; k < waiting.size(); ++k) {
        QTcpSocket *t = waiting[k];
        if (t && t->peerPort() == client->peerPort()
            && t->peerAddress() == client->peerAddress()) {
            transports.insert(client, waiting.takeAt(k));
            return;
        }
    }
}

void WebFanout::forget(QWebSocket *client)
{
    transports.remove(client);
}

void WebFanout::clear()
{
    waiting.clear();
    transports.clear();
}

bool WebFanout::send(QWebSocket *client, const QByteArray &frame) const
{
    QTcpSocket *t = transports.value(client);
    if (!t)
        return false;
    if (client->state() != QAbstractSocket::ConnectedState)
        return true;
    auto *tls = qobject_cast<QSslSocket *>(t);
    // TLS data must pass through QSslSocket to be encrypted. A plain socket is written on its
    // descriptor by write_through.
    if (tls && tls->mode() != QSslSocket::UnencryptedMode) {
        tls->write(frame);
        tls->flush();
    } else {
        write_through(*t, t->socketDescriptor(), FdKind::Socket, frame);
    }
    return true;
}

#ifndef WEB_FANOUT_H
#define WEB_FANOUT_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>

class QTcpSocket;
class QWebSocket;

// One unmasked text frame (FIN set, no fragmentation) carrying utf8, as a server sends it.
QByteArray web_text_frame(const QByteArray &utf8);

// Sends one message to many web clients with its frame built once. QWebSocket converts and
// frames a message for each client on its own, and that was most of what a broadcast to a
// thousand clients cost the unit. The unit accepts the TCP (or TLS) connections itself and
// hands them to QWebSocketServer for the handshake; told of each one handed (`handed`) and
// of each client the server makes of one (`adopt`), this class knows every client's
// transport and writes the frame there, as QWebSocket would write it.
class WebFanout
{
public:
    // Handed connections still in their handshake that are remembered; a crowd of stalled
    // handshakes beyond this only loses its clients the shared frame (they are sent to
    // through QWebSocket instead).
    static constexpr int MAX_HANDSHAKING = 1024;

    void handed(QTcpSocket *transport);
    void adopt(QWebSocket *client);
    void forget(QWebSocket *client);
    void clear();

    // Writes the frame on the client's transport, at once as far as the kernel takes it.
    // False, with nothing written, when its transport is not known: the caller sends the
    // message through QWebSocket then. A client that is not connected gets nothing, as
    // QWebSocket would send it nothing.
    bool send(QWebSocket *client, const QByteArray &frame) const;

    int handshaking() const { return waiting.size(); }
    int known() const { return transports.size(); }

private:
    QList<QPointer<QTcpSocket>> waiting; // oldest first
    QHash<QWebSocket *, QPointer<QTcpSocket>> transports;
};

#endif

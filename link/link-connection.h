#ifndef LINK_CONNECTION_H
#define LINK_CONNECTION_H

#include <QByteArray>
#include <QList>
#include <QObject>

#include "link-receiver.h"

class QTcpSocket;
class RepeatLog;

// One connection of the unit link, at either end: reads its socket through the receive
// machine, acts on what the two ends handle alike (logs, faults), and writes its packets.
// What the ends handle differently comes out as signals, emitted in the order the events
// come: a slot may close the connection or delete this object, and reading stops then.
//
// The socket is not owned: the listening end's sockets belong to its QTcpServer, the
// connecting end keeps one socket for all its attempts.
class LinkConnection : public QObject
{
    Q_OBJECT
public:
    // The logs of the lines a flood of connections or packets may repeat, kept by the link end
    // across its connections; a null log lets every line through.
    struct Logs
    {
        RepeatLog *handshake = nullptr;
        RepeatLog *unknown = nullptr;
        RepeatLog *fault = nullptr;
    };

    // `states_type` and `now` as for LinkReceiver; `not_reading` starts the line logged when
    // the peer stops reading.
    LinkConnection(QTcpSocket *socket, int states_type, qint64 now, const char *not_reading,
                   Logs logs, QObject *parent = nullptr);

    QTcpSocket *socket() const { return sock; }
    const LinkReceiver &receiver() const { return machine; }
    // A new connection on the same socket, timed from `now` until the peer's handshake.
    void restart(qint64 now);

    // Whether any byte came from the peer since the connection (or restart) began.
    bool heard() const { return got_bytes; }

    void send_handshake();
    // The backlog is judged before the packets are queued, so one long chunk of RS-232 data
    // never counts against a peer that reads. A peer that stopped reading gets nothing and
    // failed() is emitted.
    void write_packets(const QByteArray &packets);

signals:
    void handshaken();
    void states(QList<int> states);
    void serial(QByteArray data);
    void keepalive();
    // The first 8 bytes were not the link handshake; nothing more is read.
    void refused();
    // Emitted just before refused() when those bytes were the start of a TLS record: the
    // peer has a link key and this end has none.
    void speaks_tls();
    // The peer broke the protocol or stopped reading: the owner ends the connection at once.
    void failed();

private slots:
    void read();

private:
    bool take(const link_event_t &event);

    QTcpSocket *sock;
    int states_type;
    LinkReceiver machine;
    const char *not_reading;
    Logs logs;
    bool got_bytes = false;
    // What one read takes from the socket, reused from read to read; never more than the
    // receive machine has room for.
    QByteArray incoming;
};

#endif

#ifndef MODBUS_SERVER_H
#define MODBUS_SERVER_H

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include "link-allow.h"
#include "modbus-frame-reader.h"
#include "modbus-map.h"

class ModbusTcpListener;
class QTcpSocket;
class QTimer;

// The Modbus/TCP front end: listens on its port (0 = off), answers every client from
// ModbusMap with the states the hub pushes, and asks the hub, through write_gpo, for the
// outputs of an accepted write. It never calls another service.
//
// Bounds: at most `max_connections` clients (a further one is closed at once, as is one
// outside the allow list, both before a byte of it is read); a client silent for `idle_ms`
// is closed, as is one whose unfinished request waits longer than the frame limit, one whose
// MBAP header is malformed, and one that leaves more than MAX_UNSENT bytes of answers unread.
class Modbus_server : public QObject
{
    Q_OBJECT
public:
    // Answers not yet taken by a client past this close its connection.
    static constexpr qint64 MAX_UNSENT = 64 * 1024;
    // Bytes a connection's socket holds before they are read.
    static constexpr qint64 READ_BUFFER = 16 * 1024;
    // The longest wait for the rest of a request once its first byte arrived (or idle_ms
    // when that is shorter).
    static constexpr int FRAME_MS = 2000;

    explicit Modbus_server(QObject *parent = nullptr);
    ~Modbus_server() override;

    // 0 closes the listener and every connection; another port reopens; the same port does
    // nothing. A port that cannot be opened is logged once.
    void set_port(quint16 port);
    // IPv4 addresses or CIDR ranges, as link_allow; empty = anyone. Applies to connections
    // made from now on.
    void set_allow(const QList<QString> &entries);
    void set_state(const modbus_state_t &state);
    // The revision of the device identification.
    void set_version(const QString &text);
    // For connections made from now on.
    void set_limits(int max_connections = 8, int idle_ms = 60000);

    // The port listened on, 0 when none.
    quint16 port() const;
    int connections() const { return clients.size(); }

signals:
    // An accepted write: the whole new output list.
    void write_gpo(QList<int> gpo);

private:
    struct Client
    {
        ModbusFrameReader reader;
        QTimer *idle = nullptr; // children of the socket
        QTimer *frame = nullptr;
        bool closing = false;
    };

    bool accept(QTcpSocket *socket);
    void read(QTcpSocket *socket);
    void drop(QTcpSocket *socket);
    void close_all();
    QByteArray respond(const QByteArray &pdu);

    ModbusTcpListener *listener = nullptr;
    QHash<QTcpSocket *, Client> clients;
    ModbusMap map;
    modbus_state_t state;
    LinkAllowList allow;
    quint16 current_port = 0;
    int max_connections = 8;
    int idle_ms = 60000;
};

#endif

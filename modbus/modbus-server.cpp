#include "modbus-server.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include "modbus-log.h"
#include "modbus-tcp-listener.h"
#include "monotonic.h"

namespace {

qint64 now_ms()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

} // namespace

Modbus_server::Modbus_server(QObject *parent)
    : QObject(parent),
      listener(new ModbusTcpListener([this](QTcpSocket *socket) { return accept(socket); },
                                     [this](const QByteArray &pdu) { return respond(pdu); }, this))
{
}

Modbus_server::~Modbus_server()
{
    // The sockets go with the listener, while the table they are removed from still exists.
    delete listener;
    listener = nullptr;
}

quint16 Modbus_server::port() const
{
    return listener->state() == QModbusDevice::ConnectedState ? current_port : 0;
}

void Modbus_server::set_port(quint16 port)
{
    if (port == current_port)
        return;
    close_all();
    current_port = port;
    if (port == 0)
        return;
    // IPv4 only, as the allow list.
    listener->setConnectionParameter(QModbusDevice::NetworkAddressParameter,
                                     QStringLiteral("0.0.0.0"));
    listener->setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
    if (!listener->connectDevice())
        qCWarning(lc_modbus) << "Modbus server cannot listen on port" << port << ":"
                             << listener->errorString();
}

void Modbus_server::set_allow(const QList<QString> &entries)
{
    allow.set(entries, "modbus_allow");
}

void Modbus_server::set_state(const modbus_state_t &next)
{
    state = next;
}

void Modbus_server::set_version(const QString &text)
{
    map.set_revision(text);
}

void Modbus_server::set_limits(int connections, int idle)
{
    max_connections = connections;
    idle_ms = idle;
}

bool Modbus_server::accept(QTcpSocket *socket)
{
    const QHostAddress peer = socket->peerAddress();
    if (!allow.permits(peer)) {
        if (allow.should_log(peer, monotonic_seconds()))
            qCDebug(lc_modbus) << "Modbus connection refused:"
                               << LinkAllowList::ipv4_of(peer).toString();
        return false;
    }
    if (clients.size() >= max_connections)
        return false;
    socket->setReadBufferSize(READ_BUFFER);
    // Answers are small and a client waits for each: no delay for coalescing.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Client client;
    client.idle = new QTimer(socket);
    client.idle->setSingleShot(true);
    client.idle->setInterval(idle_ms);
    connect(client.idle, &QTimer::timeout, this, [this, socket]() { drop(socket); });
    client.idle->start();
    client.frame = new QTimer(socket);
    client.frame->setSingleShot(true);
    connect(client.frame, &QTimer::timeout, this, [this, socket]() { drop(socket); });
    // Connected before Qt's own reader of the socket, so this one takes every byte first.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { read(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() { clients.remove(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket]() { clients.remove(socket); });
    clients.insert(socket, client);
    return true;
}

void Modbus_server::read(QTcpSocket *socket)
{
    const QByteArray bytes = socket->readAll();
    auto it = clients.find(socket);
    if (it == clients.end())
        return; // being closed: the rest is dropped
    it->idle->start();
    const qint64 now = now_ms();
    const QList<ModbusFrameReader::Frame> frames = it->reader.feed(bytes, now);
    for (const ModbusFrameReader::Frame &frame : frames) {
        const ModbusMap::Answer answer = map.answer(frame.pdu, state);
        socket->write(ModbusFrameReader::frame(frame.transaction, frame.unit, answer.pdu));
        if (socket->bytesToWrite() > MAX_UNSENT) {
            drop(socket);
            return;
        }
        if (answer.gpo) {
            emit write_gpo(*answer.gpo);
            // The hub may have closed everything meanwhile (a new port).
            it = clients.find(socket);
            if (it == clients.end())
                return;
        }
    }
    if (it->reader.malformed()) {
        drop(socket);
    } else if (it->reader.pending()) {
        const qint64 waited = now - it->reader.pending_since_ms();
        it->frame->start(int(qMax<qint64>(1, qMin(FRAME_MS, idle_ms) - waited)));
    } else {
        it->frame->stop();
    }
}

void Modbus_server::drop(QTcpSocket *socket)
{
    auto it = clients.find(socket);
    if (it == clients.end())
        return;
    it->idle->stop();
    it->frame->stop();
    clients.erase(it);
    // Not at once: this may run inside the socket's own readyRead, which Qt's reader of the
    // socket still receives after this one. The answers to the requests before go out first.
    QTimer::singleShot(0, socket, [socket]() {
        socket->flush();
        socket->abort();
    });
}

void Modbus_server::close_all()
{
    const QList<QTcpSocket *> sockets = clients.keys();
    for (QTcpSocket *socket : sockets)
        drop(socket);
    listener->disconnectDevice();
}

QByteArray Modbus_server::respond(const QByteArray &pdu)
{
    const ModbusMap::Answer answer = map.answer(pdu, state);
    if (answer.gpo)
        emit write_gpo(*answer.gpo);
    return answer.pdu;
}

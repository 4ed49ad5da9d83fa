/*
 * Serves a serial port to TCP clients, as raw bytes or through the Telnet COM-PORT protocol,
 * keeping one codec, hold buffer and mask pair per client in the connections hash. accept_pending
 * admits clients by allow list and count, and read passes their bytes through the codec. Data
 * becomes port_data, negotiation becomes replies and COM-PORT commands go to request. request asks
 * the hub for line changes via line_requested and answers from current. Port bytes come back
 * through send_to_clients, and line and modem changes through set_line_state and set_modem_state.
 * The loops walk a copy of the key list, because write and drop can remove clients while they run.
 */
#include "rs232-tcp-server.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "monotonic.h"
#include "rs232net-log.h"
#include "write-through.h"

namespace {

// Sent only in answer to a client's empty SIGNATURE request.
const QByteArray kSignature = QByteArrayLiteral("tolvane RS-232");

// SET-CONTROL values (RFC 2217).
enum : quint8 {
    FlowQuery = 0,
    FlowNone = 1,
    FlowXon = 2,
    FlowHardware = 3,
    BreakQuery = 4,
    BreakOn = 5,
    BreakOff = 6,
    DtrQuery = 7,
    DtrOn = 8,
    DtrOff = 9,
    RtsQuery = 10,
    RtsOn = 11,
    RtsOff = 12,
    InFlowQuery = 13,
    InFlowNone = 14,
    InFlowXon = 15,
    InFlowHardware = 16,
};

// Outbound (2, 3) and inbound (15, 16) codes map onto the one QSerialPort flow setting; every
// other code, the queries included, gives NoFlowControl.
QSerialPort::FlowControl flow_of_code(quint8 code)
{
    if (code == FlowXon || code == InFlowXon)
        return QSerialPort::SoftwareControl;
    if (code == FlowHardware || code == InFlowHardware)
        return QSerialPort::HardwareControl;
    return QSerialPort::NoFlowControl;
}

} // namespace

Rs232_tcp_server::Rs232_tcp_server(QObject *parent)
    : QObject(parent), listener(new QTcpServer(this))
{
    // Registered so Rs232Line can be carried by queued signal connections such as line_requested.
    qRegisterMetaType<Rs232Line>();
    connect(listener, &QTcpServer::newConnection, this, &Rs232_tcp_server::accept_pending);
}

Rs232_tcp_server::~Rs232_tcp_server()
{
    // The sockets are children of the listener; their records must go first.
    const QList<QTcpSocket *> sockets = connections.keys();
    connections.clear();
    // Once cut off, the sockets' signals can no longer reach this object's lambdas when the
    // listener later deletes them.
    for (QTcpSocket *socket : sockets)
        socket->disconnect(this);
}

Rs232_tcp_server::Mode Rs232_tcp_server::mode_of(const QString &text)
{
    // After trimming and ignoring case, only "raw" selects Raw, so " RAW " gives Raw and an empty
    // or misspelled setting gives Rfc2217.
    return text.trimmed().compare(QLatin1String("raw"), Qt::CaseInsensitive) == 0 ? Mode::Raw
                                                                                  : Mode::Rfc2217;
}

quint16 Rs232_tcp_server::port() const
{
    // Reports the port actually bound, not wanted_port, and 0 while closed or after a failed
    // listen.
    return listener->isListening() ? listener->serverPort() : 0;
}

void Rs232_tcp_server::set_port(quint16 port)
{
    if (port == wanted_port)
        return;
    wanted_port = port;
    close_all();
    update_listener();
}

void Rs232_tcp_server::set_mode(Mode next)
{
    if (next == mode)
        return;
    mode = next;
    close_all();
    update_listener();
}

void Rs232_tcp_server::set_allow(const QList<QString> &entries)
{
    allow.set(entries, "rs232_tcp_allow");
}

void Rs232_tcp_server::set_open(bool next)
{
    if (next == open)
        return;
    open = next;
    if (!open)
        close_all();
    update_listener();
}

void Rs232_tcp_server::update_listener()
{
    // Listening needs both set_open(true) and a non-zero port. Closing a QTcpServer leaves
    // accepted sockets open, which is why the setters drop clients themselves.
    const bool want = open && wanted_port != 0;
    if (!want) {
        listener->close();
        return;
    }
    if (listener->isListening())
        return;
    // IPv4 only, as the allow list.
    if (!listener->listen(QHostAddress::AnyIPv4, wanted_port))
        qCWarning(lc_rs232net) << "RS-232 network port cannot listen on port" << wanted_port
                               << ":" << listener->errorString();
}

void Rs232_tcp_server::set_line(const Rs232Line &line)
{
    current = line;
}

void Rs232_tcp_server::set_modem_state(quint8 state)
{
    // Only the four state bits are kept, and the delta bits are derived from the previous state: a
    // changed CD, DSR or CTS sets 0x08, 0x02 or 0x01, while RI sets 0x04 only when it falls.
    // Example: previous 0x90 and new 0x10 give changed 0x80 and delta 0x08, so a client with the
    // default mask receives 0x18.
    state &= 0xf0;
    quint8 delta = 0;
    const quint8 changed = state ^ modem;
    if (changed & 0x80)
        delta |= 0x08;
    if ((modem & 0x40) && !(state & 0x40))
        delta |= 0x04; // RI's trailing edge only
    if (changed & 0x20)
        delta |= 0x02;
    if (changed & 0x10)
        delta |= 0x01;
    // Stored even in raw mode or without a delta, so a later query and the first notification
    // after COM-PORT report the lines as they are.
    modem = state;
    if (!delta || mode != Mode::Rfc2217)
        return;
    const QList<QTcpSocket *> sockets = connections.keys();
    for (QTcpSocket *socket : sockets) {
        auto it = connections.find(socket);
        // A client hears only when its mask covers a changed line or a delta bit, and it gets its
        // mask's share of both.
        if (it == connections.end() || !(it->modem_mask & (changed | delta)))
            continue;
        write(socket, TelnetComPort::answer(TelnetComPort::NotifyModemstate,
                                            (state | delta) & it->modem_mask));
    }
}

void Rs232_tcp_server::set_line_state(quint8 state)
{
    // Line-state values carry no deltas. Each new value is sent as it is, and a client whose mask
    // shares no bit with it hears nothing, even when the bits clear to 0.
    if (state == line_bits)
        return;
    line_bits = state;
    if (mode != Mode::Rfc2217)
        return;
    const QList<QTcpSocket *> sockets = connections.keys();
    for (QTcpSocket *socket : sockets) {
        auto it = connections.find(socket);
        if (it == connections.end() || !(it->line_mask & state))
            continue;
        write(socket, TelnetComPort::answer(TelnetComPort::NotifyLinestate, state & it->line_mask));
    }
}

void Rs232_tcp_server::set_port_busy(bool busy)
{
    if (busy == port_busy)
        return;
    // Becoming busy only sets the flag. read then returns early, so bytes stay in each socket's
    // buffer, capped at READ_BUFFER, and TCP holds the client back.
    port_busy = busy;
    if (busy)
        return;
    // What the sockets held meanwhile is read now; each read may close one.
    const QList<QTcpSocket *> sockets = connections.keys();
    for (QTcpSocket *socket : sockets) {
        // Reading hands data to the hub through port_data, and if that makes the port busy again
        // the loop stops.
        if (port_busy)
            break;
        if (connections.contains(socket) && socket->bytesAvailable() > 0)
            read(socket);
    }
}

void Rs232_tcp_server::accept_pending()
{
    while (QTcpSocket *socket = listener->nextPendingConnection()) {
        const QHostAddress peer = socket->peerAddress();
        bool refused = false;
        if (!allow.permits(peer)) {
            refused = true;
            if (allow.should_log(peer, monotonic_seconds()))
                qCDebug(lc_rs232net) << "RS-232 network port connection refused:"
                                     << LinkAllowList::ipv4_of(peer).toString();
        } else if (connections.size() >= MAX_CLIENTS) {
            refused = true;
        }
        if (refused) {
            // abort cuts the connection without flushing; deleteLater frees the socket once
            // control returns to the event loop.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Caps what Qt buffers per socket, so while reading is paused the TCP window fills and
        // throttles the client.
        socket->setReadBufferSize(READ_BUFFER);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The lambdas capture the raw pointer; drop disconnects them before the socket is deleted.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
            // What the client sent before it closed still goes out, even while the port is
            // busy: at most READ_BUFFER bytes.
            if (socket->bytesAvailable() > 0)
                read(socket, true);
            drop(socket);
        });
        // The greeting comes from the stored client's codec, so the WantYes states it records are
        // the ones its later answers are checked against.
        connections.insert(socket, Client());
        if (mode == Mode::Rfc2217)
            write(socket, connections[socket].codec.greeting());
        emit clients_changed(connections.size());
    }
}

void Rs232_tcp_server::read(QTcpSocket *socket, bool last)
{
    // While busy, data waits in the socket; `last` overrides this for the final read of a closing
    // client.
    if (port_busy && !last)
        return;
    auto it = connections.find(socket);
    if (it == connections.end())
        return;
    const QByteArray bytes = socket->readAll();
    if (bytes.isEmpty())
        return;
    // Raw mode bypasses the codec: bytes reach the port exactly as received, 255 bytes included.
    if (mode == Mode::Raw) {
        emit port_data(bytes);
        return;
    }
    const QList<TelnetComPort::Event> events = it->codec.feed(bytes);
    for (const TelnetComPort::Event &e : events) {
        // Any event may have closed this client (a full buffer) or all of them (the hub).
        if (!connections.contains(socket))
            return;
        switch (e.type) {
        case TelnetComPort::Event::Data:
            emit port_data(e.bytes);
            break;
        case TelnetComPort::Event::Reply:
            write(socket, e.bytes);
            break;
        case TelnetComPort::Event::Request:
            request(socket, e);
            break;
        }
    }
    // Clients such as pyserial know the modem lines only from notifications: the first one
    // goes out as soon as the client agreed to COM-PORT.
    it = connections.find(socket);
    // Looked up again because the events above may have removed this client or rehashed the table.
    // modem_told makes this first notification go out once per client.
    if (it != connections.end() && !it->modem_told && it->codec.com_port_enabled()) {
        it->modem_told = true;
        write(socket, TelnetComPort::answer(TelnetComPort::NotifyModemstate, modem & it->modem_mask));
    }
}

void Rs232_tcp_server::change(const Rs232Line &wanted)
{
    // A request equal to the current line emits nothing; the answer is read from current
    // afterwards, whatever the hub applied.
    if (wanted != current)
        emit line_requested(wanted);
}

void Rs232_tcp_server::request(QTcpSocket *socket, const TelnetComPort::Event &e)
{
    using T = TelnetComPort;
    // Each answer reports current after the attempt, not the requested value, so a refused request
    // tells the client what the line has. Example: SET-DATASIZE 9 changes nothing and, with the
    // defaults, is answered with 8.
    const quint32 v = e.value;
    Rs232Line wanted = current;
    // Snapshot compared at the end to tell the other clients which framing settings this request
    // changed.
    const Rs232Line before = current;
    bool ok = false;
    QByteArray answer;
    switch (e.command) {
    case T::Signature:
        // A client's own signature needs no answer; an empty one asks for ours.
        if (e.bytes.isEmpty())
            write(socket, T::signature(kSignature));
        return;
    case T::SetBaudrate:
        // 0 and values beyond qint32 change nothing; the answer still carries the current rate.
        if (v > 0 && v <= 0x7fffffff) {
            wanted.baud = qint32(v);
            change(wanted);
        }
        answer = T::answer(T::SetBaudrate, quint32(current.baud));
        break;
    case T::SetDatasize:
        // Only 5 to 8 are taken; QSerialPort::DataBits values equal the bit counts.
        if (v >= 5 && v <= 8) {
            wanted.data_bits = QSerialPort::DataBits(v);
            change(wanted);
        }
        answer = T::answer(T::SetDatasize, quint32(current.data_bits));
        break;
    case T::SetParity: {
        const QSerialPort::Parity p = rfc2217::parity_of(quint8(v), &ok);
        if (ok) {
            wanted.parity = p;
            change(wanted);
        }
        answer = T::answer(T::SetParity, rfc2217::parity_code(current.parity));
        break;
    }
    case T::SetStopsize: {
        const QSerialPort::StopBits s = rfc2217::stop_of(quint8(v), &ok);
        if (ok) {
            wanted.stop_bits = s;
            change(wanted);
        }
        answer = T::answer(T::SetStopsize, rfc2217::stop_code(current.stop_bits));
        break;
    }
    case T::SetControl: {
        quint8 reply = 0;
        // Codes 0-3 and 13-16 concern flow. Inbound ones are answered in the inbound range by
        // adding 13 to the outbound code, e.g. hardware 3 becomes 16.
        if (v <= FlowHardware || (v >= InFlowQuery && v <= InFlowHardware)) {
            if (v != FlowQuery && v != InFlowQuery) {
                wanted.flow = flow_of_code(quint8(v));
                change(wanted);
            }
            reply = rfc2217::flow_code(current.flow);
            if (v >= InFlowQuery)
                reply = quint8(reply + InFlowNone - FlowNone);
        } else if (v <= BreakOff) {
            // Reaching here means 4 <= v <= 6. The next branches likewise select by upper bound:
            // DTR 7-9, RTS 10-12, and 17 upward fall to the last one.
            if (v != BreakQuery) {
                wanted.brk = v == BreakOn;
                change(wanted);
            }
            reply = current.brk ? BreakOn : BreakOff;
        } else if (v <= DtrOff) {
            if (v != DtrQuery) {
                wanted.dtr = v == DtrOn;
                change(wanted);
            }
            reply = current.dtr ? DtrOn : DtrOff;
        } else if (v <= RtsOff) {
            if (v != RtsQuery) {
                wanted.rts = v == RtsOn;
                change(wanted);
            }
            reply = current.rts ? RtsOn : RtsOff;
        } else {
            // DCD, DTR and DSR flow control: not offered, the outbound setting stands.
            reply = rfc2217::flow_code(current.flow);
        }
        answer = T::answer(T::SetControl, reply);
        break;
    }
    // Queries are answered with the stored bits, not masked by this client's mask.
    case T::NotifyLinestate:
        answer = T::answer(T::NotifyLinestate, line_bits);
        break;
    case T::NotifyModemstate:
        answer = T::answer(T::NotifyModemstate, modem);
        break;
    case T::FlowcontrolSuspend:
        // While suspended, send_to_clients adds port bytes to `held` instead of writing them;
        // suspend and resume get no answer.
        connections[socket].suspended = true;
        return;
    case T::FlowcontrolResume: {
        Client &c = connections[socket];
        c.suspended = false;
        // `held` is raw port data, so it is escaped only now, as send_to_clients escapes the live
        // stream.
        const QByteArray held = c.held;
        c.held.clear();
        write(socket, T::escape(held));
        return;
    }
    case T::SetLinestateMask:
        // A mask of 0 turns these notifications off for this client; the value is echoed back as
        // received.
        connections[socket].line_mask = quint8(v);
        answer = T::answer(T::SetLinestateMask, v);
        break;
    case T::SetModemstateMask:
        connections[socket].modem_mask = quint8(v);
        answer = T::answer(T::SetModemstateMask, v);
        break;
    case T::PurgeData:
        // 1 purges the receive side and this client's hold buffer, 2 the transmit side, 3 both;
        // other values change nothing but are still echoed.
        if (v >= 1 && v <= 3) {
            if (v & 1)
                connections[socket].held.clear();
            emit purge_requested(v & 1, v & 2);
        }
        answer = T::answer(T::PurgeData, v);
        break;
    }
    // The hub may have closed everything meanwhile (a change of mode).
    if (!connections.contains(socket))
        return;
    write(socket, answer);
    // The others learn of a setting this client changed, in the same form.
    if (current.baud != before.baud)
        notify_others(socket, T::answer(T::SetBaudrate, quint32(current.baud)));
    if (current.data_bits != before.data_bits)
        notify_others(socket, T::answer(T::SetDatasize, quint32(current.data_bits)));
    if (current.parity != before.parity)
        notify_others(socket, T::answer(T::SetParity, rfc2217::parity_code(current.parity)));
    if (current.stop_bits != before.stop_bits)
        notify_others(socket, T::answer(T::SetStopsize, rfc2217::stop_code(current.stop_bits)));
}

void Rs232_tcp_server::notify_others(QTcpSocket *except, const QByteArray &bytes)
{
    const QList<QTcpSocket *> sockets = connections.keys();
    for (QTcpSocket *socket : sockets) {
        // The contains check skips clients removed earlier in this loop.
        if (socket != except && connections.contains(socket))
            write(socket, bytes);
    }
}

void Rs232_tcp_server::write(QTcpSocket *socket, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    write_through(*socket, socket->socketDescriptor(), FdKind::Socket, bytes);
    // After the write, bytesToWrite is what still waits in Qt's buffer; past MAX_UNSENT the client
    // counts as not reading.
    if (socket->bytesToWrite() > MAX_UNSENT) {
        qCDebug(lc_rs232net) << "RS-232 network client not reading, disconnected:"
                             << LinkAllowList::ipv4_of(socket->peerAddress()).toString();
        drop(socket);
    }
}

void Rs232_tcp_server::send_to_clients(const QByteArray &port_bytes)
{
    if (port_bytes.isEmpty() || connections.isEmpty())
        return;
    const QByteArray raw = port_bytes;
    // Escaped once here for all active clients; suspended ones keep the raw bytes until resume.
    const QByteArray escaped = mode == Mode::Rfc2217 ? TelnetComPort::escape(port_bytes) : raw;
    const QList<QTcpSocket *> sockets = connections.keys();
    for (QTcpSocket *socket : sockets) {
        auto it = connections.find(socket);
        if (it == connections.end())
            continue;
        if (it->suspended) {
            it->held += port_bytes;
            // The hold buffer and the unsent queue count together, so a client that suspends and
            // never resumes is dropped once more than 1 MiB piles up.
            if (it->held.size() + socket->bytesToWrite() > MAX_UNSENT)
                drop(socket);
            continue;
        }
        write(socket, escaped);
    }
}

void Rs232_tcp_server::drop(QTcpSocket *socket)
{
    // A second drop of the same socket, e.g. from write and then from the disconnected handler,
    // returns here.
    if (!connections.remove(socket))
        return;
    // Cut first so the disconnected signal, which abort can raise, no longer reaches read or drop.
    socket->disconnect(this);
    // Not at once: this may run inside the socket's own signal.
    QTimer::singleShot(0, socket, [socket]() {
        socket->abort();
        socket->deleteLater();
    });
    emit clients_changed(connections.size());
    // Only when the last client leaves are the configured settings asked back.
    if (connections.isEmpty())
        emit restore_settings();
}

void Rs232_tcp_server::close_all()
{
    const QList<QTcpSocket *> sockets = connections.keys();
    // Each drop removes its client from connections, hence the copied key list.
    for (QTcpSocket *socket : sockets)
        drop(socket);
}

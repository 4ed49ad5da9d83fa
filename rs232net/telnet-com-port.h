#ifndef TELNET_COM_PORT_H
#define TELNET_COM_PORT_H

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// The server's end of one RFC 2217 connection, without a socket: the Telnet layer (option
// negotiation, IAC escaping both ways, subnegotiation framing) and the COM-PORT option's
// commands. Bytes from the client go in through feed(); out come, in the order they arrived,
// the data bytes for the serial port, the client's COM-PORT requests, and the negotiation
// answers to send back. The answers to requests are built by the caller with answer().
//
// Data is passed as 8-bit binary whatever BINARY's state: a CR is never followed by a NUL
// added or removed, as RFC 2217 clients (pyserial, ser2net) expect.
//
// Bounds: a subnegotiation longer than MAX_SUBNEGOTIATION bytes is dropped as a whole (the
// bytes after the limit are read and discarded up to its end, so an endless one costs no
// memory); so is a COM-PORT command of the wrong length, an unknown command and one cut by
// an IAC that is not IAC or SE. A dropped frame counts in dropped(); the data around it is
// kept. Nothing else is buffered between calls.
class TelnetComPort
{
public:
    enum : quint8 {
        CmdSe = 240,
        CmdNop = 241,
        CmdSb = 250,
        CmdWill = 251,
        CmdWont = 252,
        CmdDo = 253,
        CmdDont = 254,
        CmdIac = 255,
    };
    enum Option : quint8 {
        OptBinary = 0,
        OptEcho = 1,
        OptSga = 3,
        OptComPort = 44,
    };
    // Client to server; the server's answer to each carries the code plus SERVER_OFFSET.
    enum Command : quint8 {
        Signature = 0,
        SetBaudrate = 1,
        SetDatasize = 2,
        SetParity = 3,
        SetStopsize = 4,
        SetControl = 5,
        NotifyLinestate = 6,
        NotifyModemstate = 7,
        FlowcontrolSuspend = 8,
        FlowcontrolResume = 9,
        SetLinestateMask = 10,
        SetModemstateMask = 11,
        PurgeData = 12,
    };
    static constexpr quint8 SERVER_OFFSET = 100;
    // Payload bytes of one subnegotiation (option byte included, IAC doubling removed). The
    // longest COM-PORT command is a signature; 256 leaves room for any real one.
    static constexpr int MAX_SUBNEGOTIATION = 256;

    struct Event
    {
        enum Type {
            Data, // bytes for the serial port
            Reply, // negotiation bytes to send back to this client
            Request, // a COM-PORT command
        };
        Type type = Data;
        QByteArray bytes; // Data, Reply; a signature's text
        Command command = Signature;
        quint32 value = 0; // the rate of SetBaudrate, the byte of the others (0 if none)
    };

    // What the server sends on connecting: it offers BINARY and SGA both ways and asks the
    // client to use COM-PORT.
    QByteArray greeting();
    QList<Event> feed(const QByteArray &bytes);
    int dropped() const { return dropped_frames; }
    // The client agreed to use COM-PORT (its WILL, or its answer to our DO), or sent a
    // COM-PORT command.
    bool com_port_enabled() const { return remote[OptComPort] == Q::Yes; }

    // Data for the client, each IAC doubled.
    static QByteArray escape(const QByteArray &data);
    // The server's COM-PORT subnegotiation for `command`: a 4-byte value for SetBaudrate,
    // none for the flow-control commands, one byte for the others.
    static QByteArray answer(Command command, quint32 value);
    static QByteArray signature(const QByteArray &text);

private:
    enum class State { Data, Iac, Verb, Sub, SubIac };
    enum class Q : quint8 { No, Yes, WantYes };

    void byte(quint8 b, QList<Event> &out);
    void negotiate(quint8 verb, quint8 option, QList<Event> &out);
    void end_subnegotiation(QList<Event> &out);
    static void append_data(QList<Event> &out, char c);
    static void append_reply(QList<Event> &out, quint8 verb, quint8 option);
    static bool supported(quint8 option);

    State state = State::Data;
    quint8 verb = 0;
    QByteArray sub;
    bool sub_overflow = false;
    int dropped_frames = 0;
    // RFC 1143's states of each option, ours (WILL) and the client's (DO), without queueing.
    Q local[256] = {};
    Q remote[256] = {};
};

#endif

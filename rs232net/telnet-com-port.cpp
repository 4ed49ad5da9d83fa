/*
 * Parses one client's Telnet stream through a five-state machine (data, IAC, verb, subnegotiation,
 * IAC within it). Its state persists between feed calls, so a command split across TCP segments
 * still parses. feed copies plain data in runs and passes every other byte to `byte`, which calls
 * negotiate for WILL, WONT, DO and DONT and end_subnegotiation at IAC SE. The results come back as
 * Data, Reply and Request events in arrival order. escape, answer and signature build the outgoing
 * bytes and keep no state.
 */
#include "telnet-com-port.h"

#include <cstring>

namespace {

// Whether a client command carries the number of value bytes it must.
bool value_length_ok(quint8 command, int n)
{
    // `n` counts value bytes after the command byte, with doubled IACs already undone; a signature
    // may have any length, and an empty one asks for the server's.
    switch (command) {
    case TelnetComPort::Signature:
        return true;
    case TelnetComPort::SetBaudrate:
        return n == 4;
    case TelnetComPort::SetDatasize:
    case TelnetComPort::SetParity:
    case TelnetComPort::SetStopsize:
    case TelnetComPort::SetControl:
    case TelnetComPort::SetLinestateMask:
    case TelnetComPort::SetModemstateMask:
    case TelnetComPort::PurgeData:
        return n == 1;
    // A query: pyserial sends none, others a placeholder byte.
    case TelnetComPort::NotifyLinestate:
    case TelnetComPort::NotifyModemstate:
    case TelnetComPort::FlowcontrolSuspend:
    case TelnetComPort::FlowcontrolResume:
        return n <= 1;
    default:
        return false;
    }
}

} // namespace

bool TelnetComPort::supported(quint8 option)
{
    // ECHO is not among these, so a client's DO ECHO is answered with WONT ECHO.
    return option == OptBinary || option == OptSga || option == OptComPort;
}

QByteArray TelnetComPort::greeting()
{
    QByteArray out;
    // WantYes lets negotiate take the client's matching DO or WILL as consent, without answering
    // it as a new request, so no negotiation loop starts.
    for (quint8 option : { OptBinary, OptSga }) {
        local[option] = Q::WantYes;
        out += char(CmdIac);
        out += char(CmdWill);
        out += char(option);
    }
    for (quint8 option : { OptBinary, OptSga, OptComPort }) {
        remote[option] = Q::WantYes;
        out += char(CmdIac);
        out += char(CmdDo);
        out += char(option);
    }
    return out;
}

QList<TelnetComPort::Event> TelnetComPort::feed(const QByteArray &bytes)
{
    QList<Event> out;
    const char *p = bytes.constData();
    const char *end = p + bytes.size();
    while (p < end) {
        if (state == State::Data) {
            // Runs of data are the bulk of a connection: copied whole, up to the next IAC.
            const void *iac = std::memchr(p, CmdIac, size_t(end - p));
            const char *stop = iac ? static_cast<const char *>(iac) : end;
            if (stop > p) {
                // An existing Data event is extended, so runs separated only by an escaped IAC
                // form one event.
                if (out.isEmpty() || out.last().type != Event::Data) {
                    Event e;
                    e.type = Event::Data;
                    out.append(e);
                }
                out.last().bytes.append(p, int(stop - p));
                p = stop;
                continue;
            }
        }
        byte(quint8(*p++), out);
    }
    return out;
}

void TelnetComPort::append_data(QList<Event> &out, char c)
{
    if (out.isEmpty() || out.last().type != Event::Data) {
        Event e;
        e.type = Event::Data;
        out.append(e);
    }
    out.last().bytes += c;
}

void TelnetComPort::append_reply(QList<Event> &out, quint8 verb, quint8 option)
{
    if (out.isEmpty() || out.last().type != Event::Reply) {
        Event e;
        e.type = Event::Reply;
        out.append(e);
    }
    out.last().bytes += char(CmdIac);
    out.last().bytes += char(verb);
    out.last().bytes += char(option);
}

void TelnetComPort::byte(quint8 b, QList<Event> &out)
{
    switch (state) {
    case State::Data:
        if (b == CmdIac)
            state = State::Iac;
        else
            append_data(out, char(b));
        return;
    case State::Iac:
        if (b == CmdIac) {
            append_data(out, char(b));
            state = State::Data;
        } else if (b >= CmdWill && b <= CmdDont) {
            verb = b;
            state = State::Verb;
        } else if (b == CmdSb) {
            sub.clear();
            sub_overflow = false;
            state = State::Sub;
        } else {
            // NOP, GA, AYT, a stray SE...: nothing for a serial line.
            state = State::Data;
        }
        return;
    case State::Verb:
        negotiate(verb, b, out);
        state = State::Data;
        return;
    case State::Sub:
        if (b == CmdIac) {
            state = State::SubIac;
        } else if (sub.size() < MAX_SUBNEGOTIATION) {
            sub += char(b);
        } else {
            sub_overflow = true;
        }
        return;
    case State::SubIac:
        if (b == CmdIac) {
            if (sub.size() < MAX_SUBNEGOTIATION)
                sub += char(b);
            else
                sub_overflow = true;
            state = State::Sub;
        } else if (b == CmdSe) {
            state = State::Data;
            end_subnegotiation(out);
        } else {
            // The frame was cut off: it is dropped and the command read as one of its own.
            ++dropped_frames;
            sub.clear();
            state = State::Iac;
            byte(b, out);
        }
        return;
    }
}

void TelnetComPort::negotiate(quint8 v, quint8 option, QList<Event> &out)
{
    const bool them = v == CmdWill || v == CmdWont;
    // WILL and WONT concern the client's side (remote, answered with DO or DONT); DO and DONT
    // concern ours (local, answered with WILL or WONT).
    Q &q = them ? remote[option] : local[option];
    const quint8 yes = them ? CmdDo : CmdWill;
    const quint8 no = them ? CmdDont : CmdWont;
    if (v == CmdWill || v == CmdDo) {
        // Only a request for an option in No is answered, so a repeated WILL, or the grant of our
        // own request, is not echoed back.
        if (q == Q::No) {
            if (supported(option)) {
                q = Q::Yes;
                append_reply(out, yes, option);
            } else {
                append_reply(out, no, option);
            }
        } else {
            q = Q::Yes; // our request granted, or a repeat
        }
    } else {
        // A refusal is acknowledged only when the option was on; declining our WantYes, or an
        // option already off, sends nothing.
        if (q == Q::Yes)
            append_reply(out, no, option);
        q = Q::No;
    }
}

void TelnetComPort::end_subnegotiation(QList<Event> &out)
{
    const QByteArray frame = sub;
    sub.clear();
    // Overflowed and empty frames count as dropped; `sub` is already cleared for the next frame.
    if (sub_overflow || frame.size() < 1) {
        ++dropped_frames;
        return;
    }
    // Other options' subnegotiations are ignored without counting as dropped.
    if (quint8(frame[0]) != OptComPort)
        return; // another option's subnegotiation, never asked for
    if (frame.size() < 2 || !value_length_ok(quint8(frame[1]), frame.size() - 2)) {
        ++dropped_frames;
        return;
    }
    // A client that sends COM-PORT commands uses the option, whether or not its WILL came:
    // pyserial takes our DO, sent before its own WILL, as the agreement and sends none.
    remote[OptComPort] = Q::Yes;
    Event e;
    e.type = Event::Request;
    e.command = Command(quint8(frame[1]));
    const QByteArray value = frame.mid(2);
    if (e.command == Signature) {
        e.bytes = value;
    } else {
        // Read big-endian: SET-BAUDRATE bytes 00 01 C2 00 give 115200. A one-byte command gets
        // that byte, and a query without one gets 0.
        for (char c : value)
            e.value = (e.value << 8) | quint8(c);
    }
    out.append(e);
}

QByteArray TelnetComPort::escape(const QByteArray &data)
{
    // Data with no IAC is returned unchanged, without a copy.
    if (!data.contains(char(CmdIac)))
        return data;
    QByteArray out;
    // Each IAC adds exactly one byte, so this reservation is exact.
    out.reserve(data.size() + data.count(char(CmdIac)));
    for (char c : data) {
        out += c;
        if (quint8(c) == CmdIac)
            out += c;
    }
    return out;
}

namespace {
QByteArray frame_of(quint8 code, const QByteArray &value)
{
    QByteArray out;
    out += char(TelnetComPort::CmdIac);
    out += char(TelnetComPort::CmdSb);
    out += char(TelnetComPort::OptComPort);
    out += char(code);
    // Escaped so that a 255 byte in the value, e.g. a rate of 255 sent as 00 00 00 FF, cannot end
    // the frame early.
    out += TelnetComPort::escape(value);
    out += char(TelnetComPort::CmdIac);
    out += char(TelnetComPort::CmdSe);
    return out;
}
} // namespace

QByteArray TelnetComPort::answer(Command command, quint32 value)
{
    QByteArray bytes;
    if (command == SetBaudrate) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += char((value >> shift) & 0xff);
    } else if (command != FlowcontrolSuspend && command != FlowcontrolResume) {
        bytes += char(value & 0xff);
    }
    // A server code is the client code plus 100, e.g. SET-BAUDRATE 1 is answered as 101.
    return frame_of(quint8(command + SERVER_OFFSET), bytes);
}

QByteArray TelnetComPort::signature(const QByteArray &text)
{
    return frame_of(quint8(Signature + SERVER_OFFSET), text);
}

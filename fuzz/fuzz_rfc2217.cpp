// An RFC 2217 client's byte stream, cut into reads as the input says, through the Telnet and
// COM-PORT layer. The reads must give the same data and the same requests as the whole
// stream at once; the data, escaped again, must read back unchanged; and a request's answer
// must be a well-formed frame the layer reads as one (dropped) server command.

#include "fuzz-input.h"
#include "telnet-com-port.h"

namespace {

struct Flat
{
    QByteArray data;
    QList<QByteArray> others; // replies and requests, described
};

void flatten(const QList<TelnetComPort::Event> &events, Flat &out)
{
    for (const TelnetComPort::Event &e : events) {
        if (e.type == TelnetComPort::Event::Data) {
            FUZZ_CHECK(!e.bytes.isEmpty());
            out.data += e.bytes;
        } else if (e.type == TelnetComPort::Event::Reply) {
            // Adjacent replies are joined, so a cut may group them differently.
            FUZZ_CHECK(e.bytes.size() % 3 == 0 && !e.bytes.isEmpty());
            for (int i = 0; i < e.bytes.size(); i += 3)
                out.others.append("r" + e.bytes.mid(i, 3));
        } else {
            FUZZ_CHECK(e.bytes.size() <= TelnetComPort::MAX_SUBNEGOTIATION);
            out.others.append("q" + QByteArray::number(int(e.command)) + ":"
                              + QByteArray::number(e.value) + ":" + e.bytes);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> reads = fuzz_reads(data, size);
    QByteArray stream;
    TelnetComPort pieces;
    Flat cut;
    for (const QByteArray &read : reads) {
        stream += read;
        const QList<TelnetComPort::Event> events = pieces.feed(read);
        flatten(events, cut);
        for (const TelnetComPort::Event &e : events) {
            if (e.type != TelnetComPort::Event::Request)
                continue;
            // The answer, as a client would send it back: one frame, dropped as unknown.
            TelnetComPort echo;
            const QByteArray answer = e.command == TelnetComPort::Signature
                ? TelnetComPort::signature(e.bytes)
                : TelnetComPort::answer(e.command, e.value);
            FUZZ_CHECK(echo.feed(answer + "z").size() == 1);
            FUZZ_CHECK(echo.dropped() == 1);
        }
    }
    TelnetComPort whole;
    Flat all;
    flatten(whole.feed(stream), all);
    FUZZ_CHECK(all.data == cut.data);
    FUZZ_CHECK(all.others == cut.others);
    FUZZ_CHECK(whole.dropped() == pieces.dropped());
    TelnetComPort again;
    Flat back;
    flatten(again.feed(TelnetComPort::escape(all.data)), back);
    FUZZ_CHECK(back.data == all.data && back.others.isEmpty());
    return 0;
}

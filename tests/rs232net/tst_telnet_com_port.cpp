// The Telnet and COM-PORT layer of RFC 2217, without a socket.
#include <QtTest>

#include "telnet-com-port.h"
#include "test-helpers.h"

using T = TelnetComPort;

class tst_telnet_com_port : public QObject
{
    Q_OBJECT

private slots:
    void requests_data();
    void requests();
    void any_segmentation_gives_the_same_events();
    void every_truncation_is_dropped_and_data_kept_data();
    void every_truncation_is_dropped_and_data_kept();
    void overlong_subnegotiation_is_dropped_without_memory();
    void negotiation_data();
    void negotiation();
    void greeting_is_granted_without_reply();
    void data_is_unescaped_and_commands_ignored();
    void escape_and_answers_data();
    void escape_and_answers();
};

namespace {

// The events flattened to text, so that a table row can say what it expects.
QString describe(const QList<T::Event> &events)
{
    QStringList parts;
    for (const T::Event &e : events) {
        switch (e.type) {
        case T::Event::Data:
            parts << "data:" + QString::fromLatin1(e.bytes.toHex(' '));
            break;
        case T::Event::Reply:
            parts << "reply:" + QString::fromLatin1(e.bytes.toHex(' '));
            break;
        case T::Event::Request:
            parts << QStringLiteral("req:%1=%2").arg(int(e.command)).arg(e.value)
                    + (e.bytes.isEmpty() ? QString() : ":" + QString::fromLatin1(e.bytes));
            break;
        }
    }
    return parts.join(' ');
}

// Valid client subnegotiations and the request each stands for.
struct Valid
{
    const char *name;
    const char *frame;
    const char *request;
};
const Valid kValid[] = {
    { "signature query", "ff fa 2c 00 ff f0", "req:0=0" },
    { "signature text", "ff fa 2c 00 70 79 ff f0", "req:0=0:py" },
    { "baud 9600", "ff fa 2c 01 00 00 25 80 ff f0", "req:1=9600" },
    { "baud with IAC byte", "ff fa 2c 01 00 00 ff ff 00 ff f0", "req:1=65280" },
    { "data size 7", "ff fa 2c 02 07 ff f0", "req:2=7" },
    { "parity odd", "ff fa 2c 03 02 ff f0", "req:3=2" },
    { "stop size 2", "ff fa 2c 04 02 ff f0", "req:4=2" },
    { "control DTR on", "ff fa 2c 05 08 ff f0", "req:5=8" },
    { "modem state query", "ff fa 2c 07 ff f0", "req:7=0" },
    { "line state mask", "ff fa 2c 0a 0f ff f0", "req:10=15" },
    { "modem state mask", "ff fa 2c 0b ff ff ff f0", "req:11=255" },
    { "purge both", "ff fa 2c 0c 03 ff f0", "req:12=3" },
    { "suspend", "ff fa 2c 08 ff f0", "req:8=0" },
};

} // namespace

void tst_telnet_com_port::requests_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("events");
    for (const Valid &v : kValid)
        QTest::newRow(v.name) << hex(v.frame) << QString::fromLatin1(v.request);
    QTest::newRow("data around a request")
        << hex("41 ff fa 2c 02 08 ff f0 42") << "data:41 req:2=8 data:42";
    QTest::newRow("baud too short") << hex("ff fa 2c 01 00 25 80 ff f0 41") << "data:41";
    QTest::newRow("data size too long") << hex("ff fa 2c 02 07 07 ff f0 41") << "data:41";
    QTest::newRow("unknown command") << hex("ff fa 2c 0d 01 ff f0 41") << "data:41";
    QTest::newRow("server's code from a client") << hex("ff fa 2c 65 01 ff f0 41") << "data:41";
    QTest::newRow("other option ignored") << hex("ff fa 18 01 ff f0 41") << "data:41";
    QTest::newRow("empty subnegotiation") << hex("ff fa ff f0 41") << "data:41";
    QTest::newRow("cut by a negotiation")
        << hex("ff fa 2c 01 00 ff fd 00 41") << "reply:ff fb 00 data:41";
}

void tst_telnet_com_port::requests()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, events);
    T codec;
    QCOMPARE(describe(codec.feed(input)), events);
}

// A client's writes arrive cut anywhere; one byte at a time must give the same requests and
// the same data (adjacent data events may be split, so the data is compared joined).
void tst_telnet_com_port::any_segmentation_gives_the_same_events()
{
    QByteArray stream;
    for (const Valid &v : kValid)
        stream += hex(v.frame) + "x\xff\xff";
    T whole;
    const QList<T::Event> expected = whole.feed(stream);
    T bytewise;
    QList<T::Event> got;
    for (char c : stream)
        got += bytewise.feed(QByteArray(1, c));
    QByteArray data_expected, data_got;
    QStringList req_expected, req_got;
    for (const T::Event &e : expected) {
        if (e.type == T::Event::Data)
            data_expected += e.bytes;
        else
            req_expected << describe({ e });
    }
    for (const T::Event &e : got) {
        if (e.type == T::Event::Data)
            data_got += e.bytes;
        else
            req_got << describe({ e });
    }
    QCOMPARE(req_got, req_expected);
    QCOMPARE(data_got, data_expected);
    QCOMPARE(data_got, QByteArray("x\xff").repeated(int(std::size(kValid))));
}

// Every proper prefix of a valid subnegotiation, closed there with IAC SE (or, where the cut
// leaves a lone IAC, with SE), gives no request, and the data after it is passed on.
void tst_telnet_com_port::every_truncation_is_dropped_and_data_kept_data()
{
    QTest::addColumn<QByteArray>("prefix");
    for (const Valid &v : kValid) {
        const QByteArray frame = hex(v.frame);
        // Up to the last byte before the closing IAC SE; cuts shorter than "IAC SB" are data.
        for (int n = 2; n < frame.size() - 2; ++n)
            QTest::addRow("%s, %d bytes", v.name, n) << frame.left(n);
    }
}

void tst_telnet_com_port::every_truncation_is_dropped_and_data_kept()
{
    QFETCH(QByteArray, prefix);
    T codec;
    // A prefix ending in an escaping IAC is closed by SE alone.
    const bool lone_iac = prefix.endsWith(char(0xff)) && !prefix.endsWith("\xff\xff");
    QByteArray input = prefix + (lone_iac ? hex("f0") : hex("ff f0")) + "after";
    const QList<T::Event> events = codec.feed(input);
    QByteArray data;
    for (const T::Event &e : events) {
        if (e.type == T::Event::Request) {
            // Only a prefix that is itself a complete signature or query may pass.
            const quint8 cmd = quint8(e.command);
            QVERIFY2(cmd == T::Signature || cmd == T::NotifyModemstate || cmd == T::NotifyLinestate
                         || cmd == T::FlowcontrolSuspend,
                     qPrintable(describe(events)));
        } else if (e.type == T::Event::Data) {
            data += e.bytes;
        }
    }
    QCOMPARE(data, QByteArray("after"));
}

void tst_telnet_com_port::overlong_subnegotiation_is_dropped_without_memory()
{
    T codec;
    QList<T::Event> events = codec.feed(hex("ff fa 2c 00"));
    const QByteArray chunk(4096, 'a');
    for (int i = 0; i < 256; ++i) // 1 MiB inside one subnegotiation
        events += codec.feed(chunk);
    QCOMPARE(describe(events), QString());
    events = codec.feed(hex("ff f0") + "ok" + hex("ff fa 2c 02 07 ff f0"));
    QCOMPARE(describe(events), QStringLiteral("data:6f 6b req:2=7"));
    QCOMPARE(codec.dropped(), 1);
    // The limit itself still passes.
    QByteArray longest = hex("ff fa 2c 00") + QByteArray(T::MAX_SUBNEGOTIATION - 2, 's') + hex("ff f0");
    QCOMPARE(codec.feed(longest).size(), 1);
}

void tst_telnet_com_port::negotiation_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("events");
    QTest::newRow("client will COM-PORT") << hex("ff fb 2c") << "reply:ff fd 2c";
    QTest::newRow("client do COM-PORT") << hex("ff fd 2c") << "reply:ff fb 2c";
    QTest::newRow("client do echo refused") << hex("ff fd 01") << "reply:ff fc 01";
    QTest::newRow("client will terminal type refused") << hex("ff fb 18") << "reply:ff fe 18";
    QTest::newRow("repeated will answered once")
        << hex("ff fb 00 ff fb 00") << "reply:ff fd 00";
    QTest::newRow("won't after will") << hex("ff fb 03 ff fc 03") << "reply:ff fd 03 ff fe 03";
    QTest::newRow("won't of what is off") << hex("ff fc 03") << "";
    QTest::newRow("dont after do") << hex("ff fd 00 ff fe 00") << "reply:ff fb 00 ff fc 00";
}

void tst_telnet_com_port::negotiation()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, events);
    T codec;
    QCOMPARE(describe(codec.feed(input)), events);
}

// pyserial answers the server's requests and asks for the same options itself: no loop.
void tst_telnet_com_port::greeting_is_granted_without_reply()
{
    T codec;
    QCOMPARE(codec.greeting(), hex("ff fb 00 ff fb 03 ff fd 00 ff fd 03 ff fd 2c"));
    QVERIFY(!codec.com_port_enabled());
    QCOMPARE(describe(codec.feed(hex("ff fd 00 ff fd 03 ff fb 00 ff fb 03 ff fb 2c"))), QString());
    QVERIFY(codec.com_port_enabled());
    QCOMPARE(describe(codec.feed(hex("ff fd 2c"))), QStringLiteral("reply:ff fb 2c"));
    // A client whose first word is a COM-PORT command uses the option all the same.
    T silent;
    silent.greeting();
    silent.feed(hex("ff fa 2c 02 08 ff f0"));
    QVERIFY(silent.com_port_enabled());
}

void tst_telnet_com_port::data_is_unescaped_and_commands_ignored()
{
    T codec;
    QList<T::Event> events = codec.feed(hex("01 ff ff 02 ff f1 03 0d 00 ff"));
    events += codec.feed(hex("ff 04 ff f0 05"));
    QByteArray data;
    for (const T::Event &e : events) {
        QCOMPARE(e.type, T::Event::Data);
        data += e.bytes;
    }
    // NOP and a stray SE vanish; CR NUL stays binary.
    QCOMPARE(data, hex("01 ff 02 03 0d 00 ff 04 05"));
}

void tst_telnet_com_port::escape_and_answers_data()
{
    QTest::addColumn<QByteArray>("got");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("escape") << T::escape(hex("00 ff 01 ff ff")) << hex("00 ff ff 01 ff ff ff ff");
    QTest::newRow("escape none") << T::escape("abc") << QByteArray("abc");
    QTest::newRow("baud 9600") << T::answer(T::SetBaudrate, 9600) << hex("ff fa 2c 65 00 00 25 80 ff f0");
    QTest::newRow("baud with IAC") << T::answer(T::SetBaudrate, 0xff00)
                                   << hex("ff fa 2c 65 00 00 ff ff 00 ff f0");
    QTest::newRow("parity") << T::answer(T::SetParity, 2) << hex("ff fa 2c 67 02 ff f0");
    QTest::newRow("modem mask 255") << T::answer(T::SetModemstateMask, 255)
                                    << hex("ff fa 2c 6f ff ff ff f0");
    QTest::newRow("suspend") << T::answer(T::FlowcontrolSuspend, 0) << hex("ff fa 2c 6c ff f0");
    QTest::newRow("signature") << T::signature("ab") << hex("ff fa 2c 64 61 62 ff f0");
}

void tst_telnet_com_port::escape_and_answers()
{
    QFETCH(QByteArray, got);
    QFETCH(QByteArray, expected);
    QCOMPARE(got.toHex(' '), expected.toHex(' '));
}

QTEST_GUILESS_MAIN(tst_telnet_com_port)
#include "tst_telnet_com_port.moc"

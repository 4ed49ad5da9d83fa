// The unit link with a pre-shared key: both ends over loopback in one process.
#include <QtTest>

#include <memory>

#include "gpi-client.h"
#include "gpi-server.h"
#include "link-tls.h"
#include "linkpeer.h"

using namespace linkpeer;

namespace {
// Two different 64-digit keys; kKey1 mixes upper and lower case, which parse_key must accept.
const QString kKey1 = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF");
const QString kKey2 = QStringLiteral("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");

// Every message of the run, cleared per test by init.
QStringList logged;
// The handler that was installed before keep, so messages still reach the normal output.
QtMessageHandler previous = nullptr;

// Records the text and passes the message on; previous must be set first, as initTestCase does.
void keep(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    logged << text;
    previous(type, context, text);
}

// True if any recorded line matches.
bool logged_matching(const QRegularExpression &re)
{
    for (const QString &line : qAsConst(logged)) {
        if (re.match(line).hasMatch())
            return true;
    }
    return false;
}
} // namespace

// Runs a Gpi_server and a Gpi_client in one process on a free loopback port and checks what each
// end logs and passes on when their pre-shared keys agree, differ, are missing or are mistyped.
class tst_link_tls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { previous = qInstallMessageHandler(keep); }
    void cleanupTestCase() { qInstallMessageHandler(previous); }
    void init();
    void cleanup();
    void parse_key_data();
    void parse_key();
    void same_key_links_and_mirrors();
    void mismatch_never_links_data();
    void mismatch_never_links();
    void mistyped_key_keeps_the_link_closed();

private:
    // Builds both ends with the given keys and collects what each receives into the fields below.
    void pair(const QString &server_key, const QString &client_key);

    quint16 port = 0;
    std::unique_ptr<Gpi_server> server;
    std::unique_ptr<Gpi_client> client;
    QList<QList<int>> to_server;
    QList<QList<int>> to_client;
    QByteArray serial_at_server;
    QByteArray serial_at_client;
};

void tst_link_tls::init()
{
    logged.clear();
    to_server.clear();
    to_client.clear();
    serial_at_server.clear();
    serial_at_client.clear();
}

void tst_link_tls::cleanup()
{
    client.reset();
    server.reset();
}

void tst_link_tls::pair(const QString &server_key, const QString &client_key)
{
    port = free_port();
    server = std::make_unique<Gpi_server>(port);
    server->set_psk(server_key);
    // The server is enabled before the client exists, so it is listening when the client starts to
    // connect.
    server->enable(1);
    connect(server.get(), &Gpi_server::cmd_gpo, this, [this](QList<int> l) { to_server << l; });
    connect(server.get(), &Gpi_server::cmd_serial, this,
            [this](QByteArray d) { serial_at_server += d; });
    client = std::make_unique<Gpi_client>(port);
    client->set_psk(client_key);
    connect(client.get(), &Gpi_client::cmd_gpi, this, [this](QList<int> l) { to_client << l; });
    connect(client.get(), &Gpi_client::cmd_serial, this,
            [this](QByteArray d) { serial_at_client += d; });
    client->set_dst(QStringLiteral("127.0.0.1"));
    // Enabled last, after its slots are connected and its destination set, so no signal of the
    // first connection is missed.
    client->enable(1);
}

void tst_link_tls::parse_key_data()
{
    QTest::addColumn<QString>("hex");
    QTest::addColumn<bool>("valid");
    QTest::newRow("mixed case") << kKey1 << true;
    QTest::newRow("empty") << "" << false;
    // One digit short of the 64 a 32-byte key needs; the next row is one too many.
    QTest::newRow("63 digits") << kKey1.left(63) << false;
    QTest::newRow("65 digits") << kKey1 + "0" << false;
    QTest::newRow("not hex") << kKey1.left(63) + "g" << false;
    // The 32nd digit is replaced by a space, so the length stays 64 (31 + 1 + 32) and only the
    // character is wrong.
    QTest::newRow("space inside") << kKey1.left(31) + " " + kKey1.mid(32) << false;
}

void tst_link_tls::parse_key()
{
    QFETCH(QString, hex);
    QFETCH(bool, valid);
    const QByteArray key = LinkTls::parse_key(hex);
    // An invalid key gives an empty array, a valid one 32 bytes.
    QCOMPARE(key.size(), valid ? 32 : 0);
    if (valid)
        QCOMPARE(key.toHex(), hex.toLower().toLatin1());
}

void tst_link_tls::same_key_links_and_mirrors()
{
    pair(kKey1, kKey1);
    // The server has the client's link handshake when it asks for the current states.
    QSignalSpy refreshed(server.get(), &Gpi_server::refresh);
    QVERIFY(refreshed.wait(5000));
    QVERIFY(QTest::qWaitFor([this] { return server->status() && client->status(); }, 5000));
    server->send_gpi({ 1, 0, 1, 0, 0, 0, 0, 1 });
    client->send_gpo({ 0, 1, 0, 0, 0, 0, 1, 0 });
    QVERIFY(QTest::qWaitFor([this] { return to_client.contains({ 1, 0, 1, 0, 0, 0, 0, 1 }); }));
    QVERIFY(QTest::qWaitFor([this] { return to_server.contains({ 0, 1, 0, 0, 0, 0, 1, 0 }); }));
    QByteArray data;
    // 300000 bytes sent as 74 pieces of 4096 (the last 992), alternating between the two
    // directions.
    for (int n = 0; n < 300000; ++n)
        data.append(char(n * 7 + n / 256));
    for (int off = 0; off < data.size(); off += 4096) {
        server->send_serial(data.mid(off, 4096));
        client->send_serial(data.mid(off, 4096));
    }
    // Waits for at least the full size, then compares exactly, so extra, missing or reordered
    // bytes fail.
    QVERIFY(QTest::qWaitFor([&] {
        return serial_at_client.size() >= data.size() && serial_at_server.size() >= data.size();
    }, 20000));
    QCOMPARE(serial_at_client, data);
    QCOMPARE(serial_at_server, data);
}

// No link, no states, and each end says in its log what is wrong.
void tst_link_tls::mismatch_never_links_data()
{
    QTest::addColumn<QString>("server_key");
    QTest::addColumn<QString>("client_key");
    QTest::addColumn<QString>("server_says");
    QTest::addColumn<QString>("client_says");
    // Both ends log the same line here: it must show twice.
    QTest::newRow("another key") << kKey1 << kKey2
                                 << "^Link TLS handshake with 127.0.0.1 failed \\(the peer has "
                                    "another link_psk or none\\)"
                                 << "";
    QTest::newRow("client without key")
        << kKey1 << ""
        << "^Link peer 127.0.0.1 sent no TLS handshake: this unit has a link_psk, the peer has none$"
        << "^Link server 127.0.0.1 sent nothing: it may have a link_psk, this unit has none$";
    QTest::newRow("server without key")
        << "" << kKey1
        << "^Link peer 127.0.0.1 speaks TLS: the peer has a link_psk, this unit has none$"
        << "^Link peer 127.0.0.1 does not speak TLS: this unit has a link_psk, the peer has none$";
}

void tst_link_tls::mismatch_never_links()
{
    QFETCH(QString, server_key);
    QFETCH(QString, client_key);
    QFETCH(QString, server_says);
    QFETCH(QString, client_says);
    pair(server_key, client_key);
    // A keyless server counts any TCP connection as its link, as it always has.
    bool linked = false;
    const auto said = [&] {
        // The server's status counts only when it has a key; a status seen at any moment sets
        // linked for the rest of the test.
        linked = linked || (!server_key.isEmpty() && server->status()) || client->status();
        if (client_says.isEmpty())
            return logged.filter(QRegularExpression(server_says)).size() >= 2;
        return logged_matching(QRegularExpression(server_says))
               && logged_matching(QRegularExpression(client_says));
    };
    // The quiet mismatch shows only when the link's time-out ends the connection.
    QVERIFY2(QTest::qWaitFor(said, (LINK_TIMEOUT_SECONDS + 8) * 1000), qPrintable(logged.join('\n')));
    // States sent after the mismatch has been logged must reach neither end within the 300 ms
    // wait.
    server->send_gpi({ 1, 1, 1, 1, 1, 1, 1, 1 });
    client->send_gpo({ 1, 1, 1, 1, 1, 1, 1, 1 });
    QTest::qWait(300);
    QVERIFY(!linked);
    QVERIFY(to_server.isEmpty());
    QVERIFY(to_client.isEmpty());
    QVERIFY(!logged_matching(QRegularExpression("^Handshake ok")));
}

void tst_link_tls::mistyped_key_keeps_the_link_closed()
{
    // 40 digits on both ends: equal keys, but neither end may use them.
    pair(kKey1.left(40), kKey1.left(40));
    // Checked right after pair returns, so the line is logged while the ends are set up.
    QVERIFY(logged_matching(QRegularExpression("^link_psk is not 64 hexadecimal digits")));
    QTest::qWait(2500);
    QVERIFY(!server->status());
    QVERIFY(!client->status());
    // No "Connecting" line shows that the client never tries to connect.
    QVERIFY(!logged_matching(QRegularExpression("^Connecting")));
}

QTEST_GUILESS_MAIN(tst_link_tls)
#include "tst_link_tls.moc"

// The connecting end of the unit link against a raw TCP server over loopback.
#include <QtTest>

#include <memory>

#include "gpi-client.h"
#include "linkpeer.h"

using namespace linkpeer;

class tst_gpi_client : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void silent_until_server_handshake();
    void handshake_then_refresh_answer();
    void packets_behind_handshake();
    void stream_in_pieces_and_in_bulk_data();
    void stream_in_pieces_and_in_bulk();
    void unknown_type_keeps_connection();
    void byte_exact_packets();
    void long_serial_chunk_split_in_order();
    void no_destination_no_attempt();
    void enable_switches_connection();
    void set_dst_keeps_connection();
    void reconnects_after_peer_goes();
    void reconnects_after_drop_mid_packet();
    void fault_closes_connection_data();
    void fault_closes_connection();
    void server_that_stops_reading_is_dropped();

private:
    QTcpSocket *accept(int timeout_ms = 3000);
    QTcpSocket *linked();
    void expect_alive();

    // Chosen per test by free_port() and shared by the listener and the client, so each test slot
    // gets its own port.
    quint16 port = 0;
    std::unique_ptr<QTcpServer> listener;
    std::unique_ptr<Gpi_client> client;
    // The signals of the client, recorded as strings in the order they were emitted, so a test can
    // compare the whole sequence with one list.
    QStringList events;
};

// The signals are connected before enable() and set_dst(), so the refresh of the very first link
// is already recorded; from then on the client connects to the listener without further calls.
void tst_gpi_client::init()
{
    port = free_port();
    listener = std::make_unique<QTcpServer>();
    QVERIFY(listener->listen(QHostAddress::Any, port));
    client = std::make_unique<Gpi_client>(port);
    events.clear();
    connect(client.get(), &Gpi_client::refresh, this, [this] { events << "refresh"; });
    connect(client.get(), &Gpi_client::cmd_gpi, this, [this](QList<int> l) {
        QStringList s;
        for (int v : l)
            s << QString::number(v);
        events << "gpi " + s.join(',');
    });
    connect(client.get(), &Gpi_client::cmd_serial, this,
            [this](QByteArray d) { events << "serial " + QString::fromLatin1(d); });
    client->enable(1);
    client->set_dst("127.0.0.1");
}

void tst_gpi_client::cleanup()
{
    // The client goes first; the sockets handed out by nextPendingConnection() are children of the
    // listener and go with it.
    client.reset();
    listener.reset();
}

// The next connection from the client; owned by `listener`.
QTcpSocket *tst_gpi_client::accept(int timeout_ms)
{
    if (!QTest::qWaitFor([this] { return listener->hasPendingConnections(); }, timeout_ms))
        return nullptr;
    return listener->nextPendingConnection();
}

// Plays a hub that answers at once: it accepts, sends its handshake, expects the client's
// handshake back and one more refresh; any failure gives nullptr, so callers only QVERIFY the
// result.
QTcpSocket *tst_gpi_client::linked()
{
    QTcpSocket *s = accept();
    if (!s)
        return nullptr;
    // Counted relative to before, because events may already hold refresh entries from earlier
    // links in the same test.
    const int before = events.count("refresh");
    s->write(handshake());
    if (read_n(*s, 8) != handshake())
        return nullptr;
    if (!QTest::qWaitFor([&] { return events.count("refresh") == before + 1; }, 3000))
        return nullptr;
    return s;
}

// After a fault the client connects again and understands the server.
void tst_gpi_client::expect_alive()
{
    events.clear();
    QTcpSocket *s = linked();
    QVERIFY(s);
    // Status 1 means linked; silent_until_server_handshake shows it is still 0 while only the TCP
    // connection exists.
    QCOMPARE(client->status(), 1);
    s->write(states(1, { 0, 1, 0, 1, 0, 1, 0, 1 }));
    QTRY_COMPARE(events, QStringList({ "refresh", "gpi 0,1,0,1,0,1,0,1" }));
}

void tst_gpi_client::silent_until_server_handshake()
{
    QTcpSocket *s = accept();
    QVERIFY(s);
    // Packets sent before the server's handshake produce nothing on the wire, not even the
    // client's own handshake: drain() finds nothing after 200 ms.
    client->send_gpo({ 1, 1, 1, 1, 1, 1, 1, 1 });
    client->send_serial("abc");
    QCOMPARE(drain(*s), QByteArray());
    QCOMPARE(client->status(), 0);
}

// The client's handshake goes first, and the hub's answer to refresh() follows it.
void tst_gpi_client::handshake_then_refresh_answer()
{
    // This second connection answers each refresh with send_gpo, so the wire shows the client's
    // 8-byte handshake followed by a 48-byte type 0 states packet, 56 bytes in all.
    connect(client.get(), &Gpi_client::refresh, this,
            [this] { client->send_gpo({ 1, 0, 0, 0, 0, 0, 0, 1 }); });
    QTcpSocket *s = accept();
    QVERIFY(s);
    s->write(handshake());
    const QByteArray expected = handshake() + states(0, { 1, 0, 0, 0, 0, 0, 0, 1 });
    QCOMPARE(read_n(*s, expected.size()), expected);
    QCOMPARE(client->status(), 1);
}

void tst_gpi_client::packets_behind_handshake()
{
    QTcpSocket *s = accept();
    QVERIFY(s);
    // All in one write; the keepalive adds no event, and the order of the rest must match the
    // stream.
    s->write(handshake() + states(1, { 1, 1, 0, 0, 0, 0, 0, 0 }) + serial("hi") + keepalive());
    QTRY_COMPARE(events, QStringList({ "refresh", "gpi 1,1,0,0,0,0,0,0", "serial hi" }));
}

void tst_gpi_client::stream_in_pieces_and_in_bulk_data()
{
    // Type 1 is the states packet this end receives and reports through cmd_gpi.
    add_stream_rows(1);
}

// What the socket holds goes into the receive machine piece by piece, however it arrived.
void tst_gpi_client::stream_in_pieces_and_in_bulk()
{
    QTcpSocket *s = linked();
    QVERIFY(s);
    QSignalSpy serial(client.get(), &Gpi_client::cmd_serial);
    QSignalSpy gpi(client.get(), &Gpi_client::cmd_gpi);
    send_stream_row(*s, serial, gpi);
}

// A packet of the server's own direction is not taken, and the connection stays.
void tst_gpi_client::unknown_type_keeps_connection()
{
    QTcpSocket *s = linked();
    QVERIFY(s);
    events.clear();
    // The type 0 states packet is logged and dropped, and the serial packet right behind it is
    // still read, so the dropped packet's length was honoured.
    QTest::ignoreMessage(QtDebugMsg, "Unknown message 0");
    s->write(states(0, { 1, 1, 1, 1, 1, 1, 1, 1 }) + serial("next"));
    QTRY_COMPARE(events, QStringList({ "serial next" }));
    QCOMPARE(s->state(), QAbstractSocket::ConnectedState);
}

void tst_gpi_client::byte_exact_packets()
{
    QTcpSocket *s = linked();
    QVERIFY(s);
    client->send_gpo({ 1, 0, 1, 0, 0, 0, 0, 0 });
    client->send_serial("abc");
    // Header of size 0x30 = 48 and type 0, then eight int32 items of tag 02 and four big-endian
    // bytes; then a serial packet of size 0x0e = 11 + 3, type 2, item tag 03, length 0003 and
    // "abc".
    const QByteArray expected = QByteArray::fromHex(
        "0000003000000000" "0200000001" "0200000000" "0200000001" "0200000000"
        "0200000000" "0200000000" "0200000000" "0200000000"
        "0000000e00020000030003616263");
    QCOMPARE(read_n(*s, expected.size()), expected);
}

void tst_gpi_client::long_serial_chunk_split_in_order()
{
    QTcpSocket *s = linked();
    QVERIFY(s);
    QByteArray chunk;
    // Values cycle through 0..252, so pieces sent out of order would not compare equal.
    for (int i = 0; i < 3000; ++i)
        chunk.append(char(i % 253));
    client->send_serial(chunk);
    // 3000 bytes go out as 1013, 1013 and 974 bytes, each in its own packet of 11 + n bytes, at
    // most 1024.
    const QByteArray expected = serial(chunk.left(1013)) + serial(chunk.mid(1013, 1013))
            + serial(chunk.mid(2026));
    QCOMPARE(read_n(*s, expected.size()), expected);
}

void tst_gpi_client::no_destination_no_attempt()
{
    // An empty destination stops connection attempts.
    client->set_dst(QString());
    QTcpSocket *first = accept(); // an attempt may have started before the reset
    if (first)
        first->abort();
    // No new attempt within 2.5 s; restoring the destination brings one within another 2.5 s.
    QVERIFY(!accept(2500));
    client->set_dst("127.0.0.1");
    QVERIFY(accept(2500));
}

void tst_gpi_client::enable_switches_connection()
{
    QTcpSocket *s = linked();
    QVERIFY(s);
    // Enabling an already enabled client leaves its link alone: it is still connected 1.5 s later.
    client->enable(1);
    QTest::qWait(1500);
    QCOMPARE(s->state(), QAbstractSocket::ConnectedState);
    // Disabling drops the link, and no attempt follows while disabled.
    client->enable(0);
    QTRY_COMPARE(s->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!accept(2500));
    client->enable(1);
    expect_alive();
}

void tst_gpi_client::set_dst_keeps_connection()
{
    QTcpSocket *s = linked();
    QVERIFY(s);
    // The accepted socket's local address is the address the client dialled; toIPv4Address() turns
    // an IPv4-mapped address from the any-address listener into plain IPv4.
    QCOMPARE(QHostAddress(s->localAddress().toIPv4Address()), QHostAddress("127.0.0.1"));
    // The new destination is used only for the next connection: the current link stays and keeps
    // delivering.
    client->set_dst("127.0.0.2");
    QVERIFY(!accept(2500));
    QCOMPARE(s->state(), QAbstractSocket::ConnectedState);
    s->write(serial("still"));
    QTRY_COMPARE(events.last(), QString("serial still"));
    // Once the link ends, the client dials the new destination, which the listener on any address
    // also accepts.
    s->abort();
    QTcpSocket *next = accept();
    QVERIFY(next);
    QCOMPARE(QHostAddress(next->localAddress().toIPv4Address()), QHostAddress("127.0.0.2"));
}

void tst_gpi_client::reconnects_after_peer_goes()
{
    QTcpSocket *s = linked();
    QVERIFY(s);
    // An orderly close by the hub side, as opposed to the abort mid-packet below.
    s->close();
    expect_alive();
}

void tst_gpi_client::reconnects_after_drop_mid_packet()
{
    QTcpSocket *s = linked();
    QVERIFY(s);
    // Only 30 of the 48 bytes arrive before the abort; the half packet must not carry over, or
    // expect_alive would not see a clean gpi event.
    s->write(states(1, { 1, 1, 1, 1, 1, 1, 1, 1 }).left(30));
    s->flush();
    QTest::qWait(50);
    s->abort();
    expect_alive();
}

void tst_gpi_client::fault_closes_connection_data()
{
    add_fault_rows();
}

// A fault closes the connection; the next attempt starts afresh within a second.
void tst_gpi_client::fault_closes_connection()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, log);
    QFETCH(bool, handshaken);
    QTcpSocket *s = accept();
    QVERIFY(s);
    if (!log.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(log));
    s->write(bytes);
    QTRY_COMPARE(s->state(), QAbstractSocket::UnconnectedState);
    if (!handshaken) // nothing goes out before the server's handshake is accepted
        QCOMPARE(s->readAll(), QByteArray());
    // Refresh is emitted only when the server's handshake got through before the fault.
    QCOMPARE(events, handshaken ? QStringList({ "refresh" }) : QStringList());
    expect_alive();
}

// Unsent packets for a server that reads nothing must not pile up without bound.
void tst_gpi_client::server_that_stops_reading_is_dropped()
{
    QTcpSocket *s = linked();
    QVERIFY(s);
    // Qt stops reading from the kernel once 16 bytes are buffered, so TCP backpressure builds up
    // in the client's outgoing data.
    s->setReadBufferSize(16);
    LogCapture log;
    const QByteArray chunk(256 * 1024, 'z');
    // Up to 400 chunks of 256 KiB, stopping as soon as the client logs the drop.
    for (int i = 0; i < 400 && log.logged().filter("Server not reading").isEmpty(); ++i) {
        client->send_serial(chunk);
        QTest::qWait(1);
    }
    log.stop();
    // Exactly one drop line with a number, then expect_alive shows the client links again.
    QCOMPARE(log.logged().filter(QRegularExpression("^Server not reading [0-9]+$")).size(), 1);
    expect_alive();
}

QTEST_GUILESS_MAIN(tst_gpi_client)
#include "tst_gpi_client.moc"

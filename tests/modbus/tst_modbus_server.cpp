/*
 * Exercises Modbus_server over real loopback TCP connections, with a fresh server in init that
 * listens on a port free_port picked and holds the state the tests call standalone, destroyed
 * again in cleanup. The Client helper writes raw Modbus/TCP frames and cuts answers out of its
 * receive buffer by the length field of their header. It waits with QTest::qWaitFor, which runs
 * the event loop so the server, living in the same thread, can accept, read and answer. Tests
 * cover reading and writing outputs through coils and registers with the write_gpo signal,
 * exception answers, frames split across writes, the connection limit, idle and frame time-outs,
 * the allow list, port changes and device identification.
 */
#include <QtTest>

#include <QTcpSocket>

#include <memory>

#include "modbus-server.h"
#include "test-helpers.h"

namespace {

// A Modbus/TCP client of raw frames, driven from the test's event loop, which is also the
// server's.
class Client
{
public:
    // Waits up to 2 s while the event loop runs, which lets the server in the same thread accept;
    // on failure it only warns, so later asks simply come back empty.
    explicit Client(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!QTest::qWaitFor([&]() { return connected(); }, 2000))
            qWarning("no connection to port %u", port);
    }

    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }

    // The next whole frame answered, or nothing within `ms`.
    QByteArray ask(const QByteArray &frame, int ms = 2000)
    {
        socket.write(frame);
        return answer(ms);
    }

    QByteArray answer(int ms = 2000)
    {
        // An empty result means no whole frame arrived in time; any partial bytes stay buffered.
        if (!QTest::qWaitFor([&]() { return whole(); }, ms))
            return QByteArray();
        // A frame is 6 header bytes plus as many as the big-endian length at offsets 4 and 5 says:
        // kReadCoils carries 0006, so 12 bytes, and an answer with 0004 is 10. Bytes past the
        // frame stay in buffer for the next call.
        const int size = 6 + ((quint8(buffer[4]) << 8) | quint8(buffer[5]));
        const QByteArray frame = buffer.left(size);
        buffer.remove(0, size);
        return frame;
    }

    // True once the server closed; what it sent before stays in `received`.
    bool closed(int ms = 2000)
    {
        const auto gone = [&]() {
            take();
            return socket.state() == QAbstractSocket::UnconnectedState;
        };
        // The final gone() reads and checks once more after the wait, so closed(0) still reports
        // the state right now and collects bytes sent before the close.
        return QTest::qWaitFor(gone, ms) || gone();
    }

    QByteArray received() const { return buffer; }
    QTcpSocket socket;

private:
    void take() { buffer += socket.readAll(); }
    // The header must be complete first, since the length sits in bytes 4 and 5 and indexing them
    // earlier would run past the buffer.
    bool whole()
    {
        take();
        return buffer.size() >= 6
            && buffer.size() >= 6 + ((quint8(buffer[4]) << 8) | quint8(buffer[5]));
    }

    QByteArray buffer;
};

// Read of 8 coils from address 0, unit 1, transaction 1; with the state set in init the tests
// expect 0001 0000 0004 01 01 01 00.
const QByteArray kReadCoils = hex("0001 0000 0006 01 01 0000 0008");

// First input on and the given outputs, in mode 2; write_outside_standalone_mode contrasts this
// with mode 1, where writes are refused.
modbus_state_t standalone(const QList<int> &gpo)
{
    modbus_state_t s;
    s.gpi = { 1, 0, 0, 0, 0, 0, 0, 0 };
    s.gpo = gpo;
    s.mode = 2;
    return s;
}

} // namespace

class TestModbusServer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void read_write_round_trip();
    void write_outside_standalone_mode();
    void unit_ids_data();
    void unit_ids();
    void several_requests_in_one_segment();
    void ninth_connection_is_closed();
    void silent_connection_is_closed();
    void allow_list_refuses_before_any_answer();
    void malformed_stream_closes_only_its_connection_data();
    void malformed_stream_closes_only_its_connection();
    void port_zero_closes_everything();
    void listen_failure_is_logged_once();
    void device_identification();

private:
    // Recreated for each test so limits, allow lists and ports set by one test never reach the
    // next.
    std::unique_ptr<Modbus_server> server;
    quint16 port = 0;
};

void TestModbusServer::init()
{
    // Outputs all off at the start; port() echoing the new port confirms listening worked, as a
    // failed listen leaves it at 0.
    server.reset(new Modbus_server);
    server->set_state(standalone({ 0, 0, 0, 0, 0, 0, 0, 0 }));
    port = free_port();
    server->set_port(port);
    QCOMPARE(server->port(), port);
}

void TestModbusServer::cleanup()
{
    // Destroying the server before the next init closes its listener and all its connections.
    server.reset();
}

void TestModbusServer::read_write_round_trip()
{
    QSignalSpy writes(server.get(), &Modbus_server::write_gpo);
    Client c(port);
    QCOMPARE(c.ask(kReadCoils).toHex(' '), hex("0001 0000 0004 01 01 01 00").toHex(' '));
    // Write single coil at address 2 with FF00 is answered by an echo of the request and yields
    // one write_gpo with index 2 set.
    QCOMPARE(c.ask(hex("0002 0000 0006 01 05 0002 FF00")).toHex(' '),
             hex("0002 0000 0006 01 05 0002 FF00").toHex(' '));
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes[0][0].value<QList<int>>(), (QList<int>{ 0, 0, 1, 0, 0, 0, 0, 0 }));
    // The states read are those the hub pushes, not those written.
    QCOMPARE(c.ask(kReadCoils).toHex(' '), hex("0001 0000 0004 01 01 01 00").toHex(' '));
    // Outputs at indices 2 and 7 on: holding register 0 reads them as bits 2 and 7, 4 + 128 =
    // 0x84.
    server->set_state(standalone({ 0, 0, 1, 0, 0, 0, 0, 1 }));
    QCOMPARE(c.ask(hex("0003 0000 0006 01 03 0000 0001")).toHex(' '),
             hex("0003 0000 0005 01 03 02 0084").toHex(' '));
    // Write multiple registers, one register of value 3: bits 0 and 1 become the first two outputs
    // of the second write_gpo, and the answer echoes start address and count.
    QCOMPARE(c.ask(hex("0004 0000 0009 01 10 0000 0001 02 0003")).toHex(' '),
             hex("0004 0000 0006 01 10 0000 0001").toHex(' '));
    QCOMPARE(writes.size(), 2);
    QCOMPARE(writes[1][0].value<QList<int>>(), (QList<int>{ 1, 1, 0, 0, 0, 0, 0, 0 }));
}

void TestModbusServer::write_outside_standalone_mode()
{
    QSignalSpy writes(server.get(), &Modbus_server::write_gpo);
    modbus_state_t s = standalone({ 0, 0, 0, 0, 0, 0, 0, 0 });
    s.mode = 1;
    server->set_state(s);
    Client c(port);
    // In mode 1 a register write draws exception 86 with code 01, and a coil write at address 9,
    // past the eight coils, draws 85 with code 02; write_gpo never fires.
    QCOMPARE(c.ask(hex("0002 0000 0006 01 06 0000 00FF")).toHex(' '),
             hex("0002 0000 0003 01 86 01").toHex(' '));
    QCOMPARE(c.ask(hex("0003 0000 0006 01 05 0009 FF00")).toHex(' '),
             hex("0003 0000 0003 01 85 02").toHex(' '));
    QCOMPARE(writes.size(), 0);
}

void TestModbusServer::unit_ids_data()
{
    QTest::addColumn<int>("unit");
    for (int unit : { 0, 1, 17, 247, 255 })
        QTest::addRow("%d", unit) << unit;
}

void TestModbusServer::unit_ids()
{
    // The unit answers as itself under every unit identifier, echoing it.
    QFETCH(int, unit);
    Client c(port);
    QByteArray request = kReadCoils;
    // Byte 6 is the unit identifier, the only byte in which request and expected answer differ per
    // row.
    request[6] = char(unit);
    QByteArray expected = hex("0001 0000 0004 01 01 01 00");
    expected[6] = char(unit);
    QCOMPARE(c.ask(request).toHex(' '), expected.toHex(' '));
}

void TestModbusServer::several_requests_in_one_segment()
{
    Client c(port);
    // Two whole frames and the first 5 bytes of a third go out in one write; the server must
    // answer both and keep the fragment until the remaining bytes complete it. Function 07 draws
    // exception 87 01.
    c.socket.write(hex("0010 0000 0006 01 04 0000 0001  0011 0000 0002 01 07")
                   + hex("0012 0000 0006 01 02 0000 0001").left(5));
    QCOMPARE(c.answer().toHex(' '), hex("0010 0000 0005 01 04 02 0001").toHex(' '));
    QCOMPARE(c.answer().toHex(' '), hex("0011 0000 0003 01 87 01").toHex(' '));
    QCOMPARE(c.ask(hex("0012 0000 0006 01 02 0000 0001").mid(5)).toHex(' '),
             hex("0012 0000 0004 01 02 01 01").toHex(' '));
}

void TestModbusServer::ninth_connection_is_closed()
{
    std::vector<std::unique_ptr<Client>> clients;
    // Each client gets an answer before the next connects, so all eight are accepted and counted
    // before the ninth arrives.
    for (int n = 0; n < 8; ++n) {
        clients.emplace_back(new Client(port));
        QVERIFY(!clients.back()->ask(kReadCoils).isEmpty());
    }
    QCOMPARE(server->connections(), 8);
    Client ninth(port);
    ninth.socket.write(kReadCoils);
    QVERIFY(ninth.closed());
    QVERIFY(ninth.received().isEmpty());
    // The others are still served, and a place that frees up is taken again.
    QVERIFY(!clients[3]->ask(kReadCoils).isEmpty());
    clients[0]->socket.disconnectFromHost();
    // connections() drops only once the server has handled the close, hence the wait before
    // connecting again.
    QVERIFY(QTest::qWaitFor([&]() { return server->connections() == 7; }, 2000));
    Client again(port);
    QVERIFY(!again.ask(kReadCoils).isEmpty());
}

void TestModbusServer::silent_connection_is_closed()
{
    // Eight connections and 300 ms: the talking client asks about every 100 ms for 600 ms and
    // stays open, while the silent one, which never sent anything, has been closed by the end.
    server->set_limits(8, 300);
    Client silent(port);
    Client talking(port);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 600) {
        QVERIFY(!talking.ask(kReadCoils).isEmpty());
        QTest::qWait(100);
    }
    QVERIFY(silent.closed(0));
    QVERIFY(talking.connected());
    // Once it stops asking, the talking client is closed too, within a second.
    QVERIFY(talking.closed(1000));
}

void TestModbusServer::allow_list_refuses_before_any_answer()
{
    server->set_allow({ QStringLiteral("10.9.8.0/24") });
    LogCapture log;
    for (int n = 0; n < 2; ++n) {
        Client c(port);
        c.socket.write(kReadCoils);
        QVERIFY(c.closed());
        QVERIFY(c.received().isEmpty());
    }
    log.stop();
    // Once a minute per address.
    QCOMPARE(log.logged(), QStringList{ QStringLiteral("Modbus connection refused: \"127.0.0.1\"") });
    // The wider list applies to the next connection without a new listener.
    server->set_allow({ QStringLiteral("10.9.8.0/24"), QStringLiteral("127.0.0.1") });
    Client c(port);
    QVERIFY(!c.ask(kReadCoils).isEmpty());
}

void TestModbusServer::malformed_stream_closes_only_its_connection_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("answered"); // what the server sent before closing

    // Rows: a non-zero protocol id, lengths 0 and 1 too short to hold unit and function, a length
    // of 300, a frame cut short that no data will complete, a good frame answered before a bad
    // one, and 100 kB of noise.
    QTest::newRow("protocol id 1") << hex("0001 0001 0006 01 01 0000 0008") << QByteArray();
    QTest::newRow("length 0") << hex("0001 0000 0000 01") << QByteArray();
    QTest::newRow("length 1") << hex("0001 0000 0001 01 01") << QByteArray();
    QTest::newRow("length 300") << hex("0001 0000 012C 01 01 0000 0008") << QByteArray();
    QTest::newRow("length past the data") << hex("0001 0000 0010 01 01 0000 0008")
                                          << QByteArray();
    QTest::newRow("good, then protocol id 1") << kReadCoils + hex("0002 0001 0002 01 07")
                                              << hex("0001 0000 0004 01 01 01 00");
    QTest::newRow("100 kB of garbage") << QByteArray(100000, '\xA5') << QByteArray();
}

void TestModbusServer::malformed_stream_closes_only_its_connection()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, answered);
    // A 60 s idle limit keeps the good client, idle meanwhile, open, so only framing can close
    // anything.
    server->set_limits(8, 60000);
    Client bad(port);
    Client good(port);
    bad.socket.write(stream);
    QElapsedTimer t;
    t.start();
    // The truncated row can only end by a timer, so the wait allows FRAME_MS plus a second.
    QVERIFY(bad.closed(Modbus_server::FRAME_MS + 1000));
    QCOMPARE(bad.received().toHex(' '), answered.toHex(' '));
    QVERIFY(good.connected());
    QVERIFY(!good.ask(kReadCoils).isEmpty());
    // Only the good client is still counted after the bad one is gone.
    QCOMPARE(server->connections(), 1);
}

void TestModbusServer::port_zero_closes_everything()
{
    Client c(port);
    QVERIFY(!c.ask(kReadCoils).isEmpty());
    // Port 0 stops listening and drops existing connections.
    server->set_port(0);
    QCOMPARE(server->port(), quint16(0));
    QVERIFY(c.closed());
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    // A new socket to the old port must fail to connect.
    QVERIFY(!probe.waitForConnected(1000));
    const quint16 other = free_port();
    server->set_port(other);
    QCOMPARE(server->port(), other);
    Client d(other);
    QVERIFY(!d.ask(kReadCoils).isEmpty());
    // The same port again changes nothing.
    server->set_port(other);
    QVERIFY(!d.ask(kReadCoils).isEmpty());
}

void TestModbusServer::listen_failure_is_logged_once()
{
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    LogCapture log;
    // taken holds the port on every address, so listening fails; the repeated identical call adds
    // no second log line.
    server->set_port(taken.serverPort());
    server->set_port(taken.serverPort());
    log.stop();
    QCOMPARE(log.logged().size(), 1);
    QVERIFY2(log.logged()[0].contains(QStringLiteral("cannot listen")), qPrintable(log.logged()[0]));
    QCOMPARE(server->port(), quint16(0));
}

void TestModbusServer::device_identification()
{
    server->set_version(QStringLiteral("1.9.3"));
    Client c(port);
    // Read device identification, individual access to object 02 on unit FF; the answer length
    // 000F is the unit byte and nine fixed bytes through the object length 05, plus the five
    // characters given to set_version: 10 + 5 = 15.
    QCOMPARE(c.ask(hex("0005 0000 0005 FF 2B 0E 04 02")).toHex(' '),
             (hex("0005 0000 000F FF 2B 0E 04 81 00 00 01 02 05") + "1.9.3").toHex(' '));
}

QTEST_MAIN(TestModbusServer)
#include "tst_modbus_server.moc"

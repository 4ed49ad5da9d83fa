// The RS-232 network port's service over loopback, in one process: the test plays the hub.
#include <QtTest>

#include <QTcpSocket>

#include "rs232-tcp-server.h"
#include "test-helpers.h"

using T = TelnetComPort;

// Each slot opens its own Rs232_tcp_server on a port from free_port() over loopback, with Peer
// sockets acting as the clients.
class tst_rs232_tcp_server : public QObject
{
    Q_OBJECT

private slots:
    void raw_bytes_both_ways_to_every_client();
    void fifth_client_is_closed();
    void allow_list_refuses_and_logs_once();
    void closed_outside_standalone_and_reopened();
    void line_requests_are_answered_data();
    void line_requests_are_answered();
    void other_clients_learn_of_a_new_rate();
    void last_client_leaving_restores();
    void port_bytes_are_escaped_and_client_data_unescaped();
    void modem_state_is_notified_with_deltas();
    void modem_state_is_told_once_com_port_is_agreed();
    void client_that_stops_reading_is_dropped_alone();
    void busy_port_holds_client_bytes_back();
    void suspend_holds_port_bytes();
};

namespace {

// What the hub does with a request: everything but the rate 12345 is taken.
void hub_applies(Rs232_tcp_server &server)
{
    // Connected with the server as context, so the lambda goes away with the server. It applies
    // each request through set_line(), keeping the current baud only for 12345: the refused-rate
    // row sends 00 00 30 39 (12345) and is answered with 00 01 c2 00, the server's 115200.
    QObject::connect(&server, &Rs232_tcp_server::line_requested, &server,
                     [&server](const Rs232Line &wanted) {
                         Rs232Line next = wanted;
                         if (wanted.baud == 12345)
                             next.baud = server.line().baud;
                         server.set_line(next);
                     });
}

struct Peer
{
    QTcpSocket socket;
    // Collects everything read so far; read_until() appends to it, so callers clear it between
    // exchanges.
    QByteArray got;

    bool connect_to(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(3000);
    }
    // Reads until `n` bytes have come or the time runs out, running the event loop.
    QByteArray read_until(int n, int ms = 3000)
    {
        QElapsedTimer t;
        t.start();
        // Stops at the timeout with fewer bytes, so a missing reply fails the comparison instead
        // of hanging.
        while (got.size() < n && t.elapsed() < ms) {
            QTest::qWait(5);
            got += socket.readAll();
        }
        return got;
    }
    bool closed(int ms = 3000)
    {
        QElapsedTimer t;
        t.start();
        while (socket.state() != QAbstractSocket::UnconnectedState && t.elapsed() < ms)
            QTest::qWait(5);
        return socket.state() == QAbstractSocket::UnconnectedState;
    }
};

// Joins the first argument of every port_data emission, since client bytes may arrive over several
// signals.
QByteArray concat(const QSignalSpy &spy)
{
    QByteArray all;
    for (const QList<QVariant> &args : spy)
        all += args.at(0).toByteArray();
    return all;
}

QByteArray sub(const char *hex_text)
{
    return hex(hex_text);
}

quint16 open_server(Rs232_tcp_server &server, Rs232_tcp_server::Mode mode)
{
    // Mode and port are set before opening; port() reads 0 while the server is closed.
    const quint16 port = free_port();
    server.set_mode(mode);
    server.set_port(port);
    server.set_open(true);
    return server.port();
}

// Connects an RFC 2217 client and takes the greeting; `agree`: the client then agrees to
// COM-PORT and takes the first modem-state notification (lines all off), as a real one.
bool connect_rfc(Peer &peer, quint16 port, bool agree = true)
{
    if (!peer.connect_to(port))
        return false;
    const QByteArray greeting = TelnetComPort().greeting();
    // The greeting must equal a fresh TelnetComPort's; ok is chained so that got is cleared
    // whatever the outcome.
    bool ok = peer.read_until(greeting.size()) == greeting;
    peer.got.clear();
    if (agree) {
        // IAC WILL COM-PORT; the server then sends NOTIFY-MODEMSTATE (code 7 + 100 = 0x6b) with
        // state 00.
        peer.socket.write(sub("ff fb 2c"));
        const QByteArray told = sub("ff fa 2c 6b 00 ff f0");
        ok = ok && peer.read_until(told.size()) == told;
        peer.got.clear();
    }
    return ok;
}

} // namespace

void tst_rs232_tcp_server::raw_bytes_both_ways_to_every_client()
{
    Rs232_tcp_server server;
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Raw);
    QVERIFY(port != 0);
    QSignalSpy data(&server, &Rs232_tcp_server::port_data);
    Peer a, b;
    QVERIFY(a.connect_to(port));
    QVERIFY(b.connect_to(port));
    QTRY_COMPARE(server.clients(), 2);
    QByteArray block;
    // 70000 bytes, more than 64 KiB, so the transfer spans several reads; i * 7 runs through every
    // byte value, 0xff included, which Raw mode passes unescaped.
    for (int i = 0; i < 70000; ++i)
        block += char(i * 7);
    // One byte, then the rest: each client must see the two sends joined in order.
    server.send_to_clients(block.left(1));
    server.send_to_clients(block.mid(1));
    QCOMPARE(a.read_until(block.size()), block);
    QCOMPARE(b.read_until(block.size()), block);
    a.socket.write(block);
    QTRY_COMPARE(concat(data).size(), block.size());
    QCOMPARE(concat(data), block);
}

void tst_rs232_tcp_server::fifth_client_is_closed()
{
    Rs232_tcp_server server;
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Raw);
    // MAX_CLIENTS peers fill the server; the next connection is closed, while the others still get
    // data and the count stays.
    Peer peers[Rs232_tcp_server::MAX_CLIENTS];
    for (Peer &p : peers)
        QVERIFY(p.connect_to(port));
    QTRY_COMPARE(server.clients(), Rs232_tcp_server::MAX_CLIENTS);
    Peer fifth;
    fifth.connect_to(port);
    QVERIFY(fifth.closed());
    server.send_to_clients("still");
    for (Peer &p : peers)
        QCOMPARE(p.read_until(5), QByteArray("still"));
    QCOMPARE(server.clients(), Rs232_tcp_server::MAX_CLIENTS);
}

void tst_rs232_tcp_server::allow_list_refuses_and_logs_once()
{
    Rs232_tcp_server server;
    server.set_allow({ QStringLiteral("10.1.2.0/24") });
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Raw);
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        Peer p;
        p.connect_to(port);
        QVERIFY(p.closed());
    }
    log.stop();
    QCOMPARE(log.logged(), QStringList { "RS-232 network port connection refused: \"127.0.0.1\"" });
    QCOMPARE(server.clients(), 0);
}

void tst_rs232_tcp_server::closed_outside_standalone_and_reopened()
{
    Rs232_tcp_server server;
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Raw);
    Peer a;
    QVERIFY(a.connect_to(port));
    QTRY_COMPARE(server.clients(), 1);
    QSignalSpy restore(&server, &Rs232_tcp_server::restore_settings);
    // Closing drops every client, makes port() read 0 and emits restore_settings once.
    server.set_open(false);
    QCOMPARE(server.port(), quint16(0));
    QCOMPARE(server.clients(), 0);
    QCOMPARE(restore.count(), 1);
    QVERIFY(a.closed());
    Peer refused;
    refused.socket.connectToHost(QHostAddress::LocalHost, port);
    // Either a failed connect or an accepted one that is then closed counts as refused.
    QVERIFY(!refused.socket.waitForConnected(1000) || refused.closed());
    server.set_open(true);
    // Reopening uses the port set before, not a new one.
    QCOMPARE(server.port(), port);
    Peer b;
    QVERIFY(b.connect_to(port));
    QTRY_COMPARE(server.clients(), 1);
}

void tst_rs232_tcp_server::line_requests_are_answered_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    // SET-BAUDRATE (01) carries a 4-byte big-endian rate, 00 00 25 80 = 9600; the answer code is
    // 01 + 100 = 0x65, followed by the rate in force.
    QTest::newRow("baud 9600") << sub("ff fa 2c 01 00 00 25 80 ff f0")
                               << sub("ff fa 2c 65 00 00 25 80 ff f0");
    // 00 00 6d 60 = 28000: a rate hub_applies accepts is answered as sent.
    QTest::newRow("any rate the port takes") << sub("ff fa 2c 01 00 00 6d 60 ff f0")
                                             << sub("ff fa 2c 65 00 00 6d 60 ff f0");
    QTest::newRow("refused rate: the current one") << sub("ff fa 2c 01 00 00 30 39 ff f0")
                                                   << sub("ff fa 2c 65 00 01 c2 00 ff f0");
    // Rate 0 asks for the current rate and is answered with 115200.
    QTest::newRow("baud query") << sub("ff fa 2c 01 00 00 00 00 ff f0")
                                << sub("ff fa 2c 65 00 01 c2 00 ff f0");
    QTest::newRow("7 data bits") << sub("ff fa 2c 02 07 ff f0") << sub("ff fa 2c 66 07 ff f0");
    // The answer carries 8, the data size in force.
    QTest::newRow("9 data bits: current") << sub("ff fa 2c 02 09 ff f0") << sub("ff fa 2c 66 08 ff f0");
    QTest::newRow("odd parity") << sub("ff fa 2c 03 02 ff f0") << sub("ff fa 2c 67 02 ff f0");
    QTest::newRow("2 stop bits") << sub("ff fa 2c 04 02 ff f0") << sub("ff fa 2c 68 02 ff f0");
    QTest::newRow("hardware flow") << sub("ff fa 2c 05 03 ff f0") << sub("ff fa 2c 69 03 ff f0");
    // SET-CONTROL queries are answered with the state: 00 with 01, 0d with 0e, and 0a with 0b.
    QTest::newRow("flow query") << sub("ff fa 2c 05 00 ff f0") << sub("ff fa 2c 69 01 ff f0");
    QTest::newRow("inbound flow query") << sub("ff fa 2c 05 0d ff f0") << sub("ff fa 2c 69 0e ff f0");
    QTest::newRow("DTR off") << sub("ff fa 2c 05 09 ff f0") << sub("ff fa 2c 69 09 ff f0");
    QTest::newRow("RTS query") << sub("ff fa 2c 05 0a ff f0") << sub("ff fa 2c 69 0b ff f0");
    QTest::newRow("break on") << sub("ff fa 2c 05 05 ff f0") << sub("ff fa 2c 69 05 ff f0");
    QTest::newRow("purge both") << sub("ff fa 2c 0c 03 ff f0") << sub("ff fa 2c 70 03 ff f0");
    QTest::newRow("line mask") << sub("ff fa 2c 0a 0f ff f0") << sub("ff fa 2c 6e 0f ff f0");
    // The modem state query is answered with the current state, 00.
    QTest::newRow("modem state") << sub("ff fa 2c 07 ff f0") << sub("ff fa 2c 6b 00 ff f0");
    QTest::newRow("signature")
        << sub("ff fa 2c 00 ff f0") << T::signature("tolvane RS-232");
}

void tst_rs232_tcp_server::line_requests_are_answered()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    Rs232_tcp_server server;
    hub_applies(server);
    QSignalSpy purge(&server, &Rs232_tcp_server::purge_requested);
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Rfc2217);
    Peer p;
    QVERIFY(connect_rfc(p, port));
    // Data before and after a request keeps its order around it.
    QSignalSpy data(&server, &Rs232_tcp_server::port_data);
    // The data around the request must come out as "ab" on port_data, while the answer goes back
    // on the socket.
    p.socket.write("a" + request + "b");
    QCOMPARE(p.read_until(answer.size()).toHex(' '), answer.toHex(' '));
    QTRY_COMPARE(concat(data), QByteArray("ab"));
    // Only the purge row checks purge_requested: value 3 asks for both, so both arguments are
    // true.
    if (QByteArray(QTest::currentDataTag()) == "purge both") {
        QCOMPARE(purge.count(), 1);
        QCOMPARE(purge.at(0).at(0).toBool(), true);
        QCOMPARE(purge.at(0).at(1).toBool(), true);
    }
}

void tst_rs232_tcp_server::other_clients_learn_of_a_new_rate()
{
    Rs232_tcp_server server;
    hub_applies(server);
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Rfc2217);
    Peer a, b;
    QVERIFY(connect_rfc(a, port));
    QVERIFY(connect_rfc(b, port));
    a.socket.write(sub("ff fa 2c 01 00 00 25 80 ff f0"));
    const QByteArray told = sub("ff fa 2c 65 00 00 25 80 ff f0");
    QCOMPARE(a.read_until(told.size()), told);
    // b did not ask, yet it learns the new rate too.
    QCOMPARE(b.read_until(told.size()), told);
    // The last one wins.
    b.got.clear();
    a.got.clear();
    // 00 00 4b 00 = 19200, which line().baud confirms below.
    b.socket.write(sub("ff fa 2c 01 00 00 4b 00 ff f0"));
    const QByteArray second = sub("ff fa 2c 65 00 00 4b 00 ff f0");
    QCOMPARE(b.read_until(second.size()), second);
    QCOMPARE(a.read_until(second.size()), second);
    QCOMPARE(server.line().baud, 19200);
}

void tst_rs232_tcp_server::last_client_leaving_restores()
{
    Rs232_tcp_server server;
    hub_applies(server);
    QSignalSpy restore(&server, &Rs232_tcp_server::restore_settings);
    QSignalSpy count(&server, &Rs232_tcp_server::clients_changed);
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Rfc2217);
    Peer a, b;
    QVERIFY(connect_rfc(a, port));
    QVERIFY(connect_rfc(b, port));
    a.socket.disconnectFromHost();
    QTRY_COMPARE(server.clients(), 1);
    QCOMPARE(restore.count(), 0);
    b.socket.disconnectFromHost();
    QTRY_COMPARE(server.clients(), 0);
    QCOMPARE(restore.count(), 1);
    // clients_changed fired for 1, 2, 1 and 0.
    QCOMPARE(count.count(), 4);
    QCOMPARE(count.last().at(0).toInt(), 0);
}

void tst_rs232_tcp_server::port_bytes_are_escaped_and_client_data_unescaped()
{
    Rs232_tcp_server server;
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Rfc2217);
    QSignalSpy data(&server, &Rs232_tcp_server::port_data);
    Peer p;
    QVERIFY(connect_rfc(p, port));
    server.send_to_clients(hex("01 ff 02"));
    QCOMPARE(p.read_until(4), hex("01 ff ff 02"));
    p.socket.write(hex("03 ff ff 04"));
    QTRY_COMPARE(concat(data), hex("03 ff 04"));
}

void tst_rs232_tcp_server::modem_state_is_notified_with_deltas()
{
    Rs232_tcp_server server;
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Rfc2217);
    Peer a, b;
    QVERIFY(connect_rfc(a, port));
    QVERIFY(connect_rfc(b, port));
    // b watches CD only.
    b.socket.write(sub("ff fa 2c 0b 88 ff f0"));
    // SET-MODEMSTATE-MASK is acknowledged with its code + 100 (0x6f); the mask 0x88 keeps CD
    // (0x80) and its delta bit (0x08).
    QCOMPARE(b.read_until(7), sub("ff fa 2c 6f 88 ff f0"));
    b.got.clear();
    server.set_modem_state(0x30); // DSR and CTS come on
    // 0x30 plus the delta bits 0x01 and 0x02 gives 0x33 for a; b's mask 0x88 leaves nothing, so b
    // is not notified.
    const QByteArray cts_dsr = sub("ff fa 2c 6b 33 ff f0");
    QCOMPARE(a.read_until(cts_dsr.size()), cts_dsr);
    server.set_modem_state(0xb0); // CD comes on
    // 0xb0 plus the CD delta 0x08 is 0xb8 for a; masked by 0x88, b gets 0x88.
    const QByteArray cd = sub("ff fa 2c 6b b8 ff f0");
    QCOMPARE(b.read_until(7), sub("ff fa 2c 6b 88 ff f0"));
    a.got.clear();
    QCOMPARE(a.read_until(cd.size()), cd);
    server.set_modem_state(0xb0); // no change, no notification
    QTest::qWait(50);
    QCOMPARE(a.socket.bytesAvailable(), 0);
}

// pyserial reads the modem lines only from notifications, and raises without one.
void tst_rs232_tcp_server::modem_state_is_told_once_com_port_is_agreed()
{
    Rs232_tcp_server server;
    // Set before any client connects, so the notification after agreement carries 0x30 with no
    // delta bits.
    server.set_modem_state(0x30);
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Rfc2217);
    Peer p;
    QVERIFY(connect_rfc(p, port, false));
    p.socket.write(sub("ff fb 2c"));
    const QByteArray told = sub("ff fa 2c 6b 30 ff f0");
    QCOMPARE(p.read_until(told.size()).toHex(' '), told.toHex(' '));
    p.got.clear();
    // A second WILL, followed by the data byte 'A', brings no second notification.
    p.socket.write(sub("ff fb 2c 41"));
    QTest::qWait(50);
    QCOMPARE(p.read_until(1, 100), QByteArray());
    // pyserial takes the greeting's DO as the agreement and starts with a command.
    Peer q;
    QVERIFY(connect_rfc(q, port, false));
    // SET-DATASIZE 00 without a WILL: the size answer (8) comes first, then the modem state.
    q.socket.write(sub("ff fa 2c 02 00 ff f0"));
    const QByteArray both = sub("ff fa 2c 66 08 ff f0") + told;
    QCOMPARE(q.read_until(both.size()).toHex(' '), both.toHex(' '));
}

void tst_rs232_tcp_server::client_that_stops_reading_is_dropped_alone()
{
    Rs232_tcp_server server;
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Raw);
    Peer stalled, reader;
    // A one-byte read buffer keeps this socket from draining the kernel buffers, so its unsent
    // bytes at the server grow until it is dropped; the loop ends then, or after 64 MiB.
    stalled.socket.setReadBufferSize(1);
    QVERIFY(stalled.connect_to(port));
    QVERIFY(reader.connect_to(port));
    QTRY_COMPARE(server.clients(), 2);
    const QByteArray chunk(64 * 1024, 'x');
    qint64 sent = 0;
    while (server.clients() == 2 && sent < 64 * 1024 * 1024) {
        server.send_to_clients(chunk);
        sent += chunk.size();
        reader.got += reader.socket.readAll();
        QCoreApplication::processEvents();
    }
    QCOMPARE(server.clients(), 1);
    QVERIFY(sent > Rs232_tcp_server::MAX_UNSENT);
    // The other client, which kept reading, still gets every byte sent.
    QCOMPARE(reader.read_until(int(sent), 10000).size(), int(sent));
}

void tst_rs232_tcp_server::busy_port_holds_client_bytes_back()
{
    Rs232_tcp_server server;
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Raw);
    QSignalSpy data(&server, &Rs232_tcp_server::port_data);
    Peer p;
    QVERIFY(p.connect_to(port));
    QTRY_COMPARE(server.clients(), 1);
    // While busy, client bytes are held back from port_data and released when the port is free
    // again.
    server.set_port_busy(true);
    p.socket.write("held");
    QTest::qWait(100);
    QCOMPARE(data.count(), 0);
    server.set_port_busy(false);
    QTRY_COMPARE(concat(data), QByteArray("held"));
    // A client that leaves meanwhile still has its last bytes sent.
    server.set_port_busy(true);
    p.socket.write("last");
    // Disconnecting while busy: the count drops to 0, yet "last" still reaches port_data.
    p.socket.disconnectFromHost();
    QTRY_COMPARE(server.clients(), 0);
    QCOMPARE(concat(data), QByteArray("heldlast"));
}

void tst_rs232_tcp_server::suspend_holds_port_bytes()
{
    Rs232_tcp_server server;
    const quint16 port = open_server(server, Rs232_tcp_server::Mode::Rfc2217);
    Peer p;
    QVERIFY(connect_rfc(p, port));
    // FLOWCONTROL-SUSPEND (08) holds port bytes; FLOWCONTROL-RESUME (09) lets them through.
    p.socket.write(sub("ff fa 2c 08 ff f0"));
    QTest::qWait(50);
    server.send_to_clients("wait");
    QTest::qWait(50);
    QCOMPARE(p.socket.bytesAvailable(), 0);
    p.socket.write(sub("ff fa 2c 09 ff f0"));
    QCOMPARE(p.read_until(4), QByteArray("wait"));
}

QTEST_GUILESS_MAIN(tst_rs232_tcp_server)
#include "tst_rs232_tcp_server.moc"

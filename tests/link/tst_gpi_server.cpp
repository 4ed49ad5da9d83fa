// The listening end of the unit link against raw TCP peers over loopback.
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gpi-server.h"
#include "link-packet.h"
#include "linkpeer.h"

using namespace linkpeer;

// Each slot gets a fresh Gpi_server on a free port from init() and loses it in cleanup(); peers
// are plain QTcpSockets owned by the test and closed when their unique_ptr goes.
class tst_gpi_server : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void handshake_sent_on_accept();
    void status_before_handshake();
    void packets_behind_handshake_data();
    void packets_behind_handshake();
    void stream_in_pieces_and_in_bulk_data();
    void stream_in_pieces_and_in_bulk();
    void unknown_type_keeps_connection();
    void keepalive_answered_once();
    void states_packet_reaches_handshaken_clients_only();
    void long_serial_chunk_split_in_order();
    void empty_serial_chunk();
    void short_state_list_padded();
    void enable_0_closes_all();
    void closed_while_disabled();
    void fault_closes_connection_data();
    void fault_closes_connection();
    void peer_that_stops_reading_is_dropped();
    void connections_waiting_for_handshake_are_bounded();
    void port_taken_is_a_warning();

private:
    std::unique_ptr<QTcpSocket> connect_peer();
    std::unique_ptr<QTcpSocket> linked_peer();
    void expect_alive();

    quint16 port = 0;
    std::unique_ptr<Gpi_server> server;
    // The server's signals as strings in emission order, compared whole with expected lists.
    QStringList events;
};

void tst_gpi_server::init()
{
    port = free_port();
    server = std::make_unique<Gpi_server>(port);
    server->enable(1);
    events.clear();
    connect(server.get(), &Gpi_server::refresh, this, [this] { events << "refresh"; });
    connect(server.get(), &Gpi_server::cmd_gpo, this, [this](QList<int> l) {
        QStringList s;
        for (int v : l)
            s << QString::number(v);
        events << "gpo " + s.join(',');
    });
    connect(server.get(), &Gpi_server::cmd_serial, this,
            [this](QByteArray d) { events << "serial " + QString::fromLatin1(d); });
}

void tst_gpi_server::cleanup()
{
    server.reset();
}

// Returns at once; the connection completes while read_n or drain run the event loop.
std::unique_ptr<QTcpSocket> tst_gpi_server::connect_peer()
{
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, port);
    return s;
}

// On accept the server sends its handshake first; the peer answers, and the link counts as made
// when refresh is emitted once more.
std::unique_ptr<QTcpSocket> tst_gpi_server::linked_peer()
{
    auto s = connect_peer();
    if (read_n(*s, 8) != handshake())
        return nullptr;
    const int before = events.count("refresh");
    s->write(handshake());
    if (!QTest::qWaitFor([&] { return events.count("refresh") == before + 1; }, 3000))
        return nullptr;
    return s;
}

// After a fault the server still takes a new client and understands it.
void tst_gpi_server::expect_alive()
{
    events.clear();
    auto s = linked_peer();
    QVERIFY(s);
    // Type 0 is the states packet this end receives, reported through cmd_gpo.
    s->write(states(0, { 0, 1, 0, 1, 0, 1, 0, 1 }));
    QTRY_COMPARE(events, QStringList({ "refresh", "gpo 0,1,0,1,0,1,0,1" }));
}

void tst_gpi_server::handshake_sent_on_accept()
{
    auto s = connect_peer();
    QCOMPARE(read_n(*s, 8), handshake());
    QCOMPARE(drain(*s), QByteArray());
}

void tst_gpi_server::status_before_handshake()
{
    // Status is 0 with no connection and 1 as soon as one is accepted, before its handshake;
    // packets sent then are not written to it and no signal fires.
    QCOMPARE(server->status(), 0);
    auto s = connect_peer();
    QCOMPARE(read_n(*s, 8), handshake());
    QCOMPARE(server->status(), 1);
    server->send_gpi({ 1, 1, 1, 1, 1, 1, 1, 1 });
    server->send_serial("abc");
    QCOMPARE(drain(*s), QByteArray());
    QVERIFY(events.isEmpty());
}

void tst_gpi_server::packets_behind_handshake_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QStringList>("expected");
    // The values 2 and -1 show the state values reach cmd_gpo unchanged, not limited to 0 and 1.
    QTest::newRow("states") << states(0, { 1, 0, 1, 0, 0, 0, 0, 2 })
                            << QStringList({ "refresh", "gpo 1,0,1,0,0,0,0,2" });
    QTest::newRow("states, serial, keepalive")
        << states(0, { 0, 0, 0, 0, 0, 0, 0, -1 }) + serial("xy") + keepalive()
        << QStringList({ "refresh", "gpo 0,0,0,0,0,0,0,-1", "serial xy" });
}

// Everything that arrives with the handshake is handled in the same pass, after refresh().
void tst_gpi_server::packets_behind_handshake()
{
    QFETCH(QByteArray, tail);
    QFETCH(QStringList, expected);
    auto s = connect_peer();
    QCOMPARE(read_n(*s, 8), handshake());
    // The handshake is logged with a positive number, after which refresh and the packets behind
    // it follow.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Handshake ok [1-9][0-9]*$"));
    s->write(handshake() + tail);
    QTRY_COMPARE(events, expected);
}

void tst_gpi_server::stream_in_pieces_and_in_bulk_data()
{
    add_stream_rows(0);
}

// What the socket holds goes into the receive machine piece by piece, however it arrived.
void tst_gpi_server::stream_in_pieces_and_in_bulk()
{
    auto s = linked_peer();
    QVERIFY(s);
    QSignalSpy serial(server.get(), &Gpi_server::cmd_serial);
    QSignalSpy gpo(server.get(), &Gpi_server::cmd_gpo);
    send_stream_row(*s, serial, gpo);
}

// A packet of the client's own direction is not taken, and the connection stays.
void tst_gpi_server::unknown_type_keeps_connection()
{
    auto s = linked_peer();
    QVERIFY(s);
    events.clear();
    // A type 1 states packet is logged and dropped; the serial packet behind it is still read, so
    // its length was honoured.
    QTest::ignoreMessage(QtDebugMsg, "Unknown message 1");
    s->write(states(1, { 1, 1, 1, 1, 1, 1, 1, 1 }) + serial("next"));
    QTRY_COMPARE(events, QStringList({ "serial next" }));
    QCOMPARE(s->state(), QAbstractSocket::ConnectedState);
}

// A keepalive is answered with one keepalive to its sender only: size 0x0d = 13, type 3, an int32
// item of 0.
void tst_gpi_server::keepalive_answered_once()
{
    auto s = linked_peer();
    auto other = linked_peer();
    QVERIFY(s && other);
    s->write(keepalive());
    QCOMPARE(read_n(*s, 13), QByteArray::fromHex("0000000d000300000200000000"));
    QCOMPARE(drain(*s), QByteArray());
    // drain() above has already run the event loop for 200 ms, so anything sent to the other peer
    // would have arrived.
    QCOMPARE(other->readAll(), QByteArray());
}

// Two handshaken peers and one that only got the server's handshake; the waiting one must receive
// neither packet.
void tst_gpi_server::states_packet_reaches_handshaken_clients_only()
{
    auto a = linked_peer();
    auto b = linked_peer();
    auto waiting = connect_peer();
    QVERIFY(a && b);
    QCOMPARE(read_n(*waiting, 8), handshake());
    server->send_gpi({ 1, 0, 1, 0, 0, 0, 0, 0 });
    server->send_serial("abc");
    // Like the client's packets except that the states header carries type 1 in its sixth byte;
    // both linked peers get the same bytes.
    const QByteArray expected = QByteArray::fromHex(
        "0000003000010000" "0200000001" "0200000000" "0200000001" "0200000000"
        "0200000000" "0200000000" "0200000000" "0200000000"
        "0000000e00020000030003616263");
    QCOMPARE(read_n(*a, expected.size()), expected);
    QCOMPARE(read_n(*b, expected.size()), expected);
    QCOMPARE(drain(*waiting), QByteArray());
}

void tst_gpi_server::long_serial_chunk_split_in_order()
{
    auto s = linked_peer();
    QVERIFY(s);
    QByteArray chunk;
    // 2500 bytes go out as 1013, 1013 and 474 bytes, values cycling through 0..250.
    for (int i = 0; i < 2500; ++i)
        chunk.append(char(i % 251));
    server->send_serial(chunk);
    const QByteArray expected = serial(chunk.left(1013)) + serial(chunk.mid(1013, 1013))
            + serial(chunk.mid(2026));
    QCOMPARE(read_n(*s, expected.size()), expected);
}

void tst_gpi_server::empty_serial_chunk()
{
    auto s = linked_peer();
    QVERIFY(s);
    server->send_serial(QByteArray());
    // Empty data still makes one 11-byte serial packet with length 0000.
    QCOMPARE(read_n(*s, 11), QByteArray::fromHex("0000000b00020000030000"));
}

void tst_gpi_server::short_state_list_padded()
{
    auto s = linked_peer();
    QVERIFY(s);
    // A list shorter than eight is padded with zeros to eight items.
    server->send_gpi({ 1, 1 });
    QCOMPARE(read_n(*s, 48), states(1, { 1, 1, 0, 0, 0, 0, 0, 0 }));
}

void tst_gpi_server::enable_0_closes_all()
{
    auto a = linked_peer();
    auto b = linked_peer();
    auto c = linked_peer();
    QVERIFY(a && b && c);
    QCOMPARE(server->status(), 1);
    // Disabling closes every connection and brings status to 0; enabling again takes new clients.
    server->enable(0);
    for (auto *s : { a.get(), b.get(), c.get() })
        QTRY_COMPARE(s->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(server->status(), 0);
    server->enable(1);
    expect_alive();
}

void tst_gpi_server::closed_while_disabled()
{
    // While disabled, a new connection ends without receiving even the server's handshake.
    server->enable(0);
    auto s = connect_peer();
    QTRY_COMPARE(s->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(s->readAll(), QByteArray());
    QCOMPARE(server->status(), 0);
    server->enable(1);
    expect_alive();
}

void tst_gpi_server::fault_closes_connection_data()
{
    add_fault_rows();
}

// A fault closes that connection only: a bystander stays linked and a new client is taken.
void tst_gpi_server::fault_closes_connection()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, log);
    QFETCH(bool, handshaken);
    // The bystander linked first; events is cleared after it, so only a refresh caused by the
    // faulty peer is counted.
    auto bystander = linked_peer();
    QVERIFY(bystander);
    auto s = connect_peer();
    QCOMPARE(read_n(*s, 8), handshake());
    events.clear();
    if (!log.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(log));
    s->write(bytes);
    QTRY_COMPARE(s->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(events, handshaken ? QStringList({ "refresh" }) : QStringList());
    QCOMPARE(bystander->state(), QAbstractSocket::ConnectedState);
    // Status stays 1 while the bystander remains and falls to 0 once it goes, so it follows
    // whether any connection is open.
    QTRY_COMPARE(server->status(), 1);
    bystander.reset();
    QTRY_COMPARE(server->status(), 0);
    expect_alive();
}

// Unsent packets for a peer that reads nothing must not pile up without bound. The stuck
// peer is a plain socket with a small receive buffer that is never read.
void tst_gpi_server::peer_that_stops_reading_is_dropped()
{
    // A raw socket lets the test set SO_RCVBUF before connect, so the receive window stays small;
    // after sending its handshake it is never read.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    QVERIFY(QTest::qWaitFor([this] { return server->status() == 1; }, 3000));
    QCOMPARE(::send(fd, handshake().constData(), 8, 0), ssize_t(8));
    QVERIFY(QTest::qWaitFor([this] { return events.count("refresh") == 1; }, 3000));
    // A second, reading peer shows that the drop hits only the stuck one.
    auto reader = linked_peer();
    QVERIFY(reader);

    LogCapture log;
    const QByteArray chunk(256 * 1024, 'z');
    // Bytes on the wire per chunk: 262144 bytes in pieces of up to 1013 make ceil(262144 / 1013) =
    // 259 packets of 11 bytes of overhead each, 262144 + 2849 = 264993.
    const qint64 packets_size = chunk.size() + 11 * ((chunk.size() + 1012) / 1013);
    qint64 received = 0;
    bool dropped = false;
    // Each round sends one chunk to every linked peer and waits until the reader holds exactly i
    // chunks' worth; the loop ends on the drop log line, after 100 rounds, or when the reader
    // falls behind.
    for (int i = 1; i <= 100 && !dropped; ++i) {
        server->send_serial(chunk);
        // The reader keeps up with every chunk before the next one goes out.
        const bool kept_up = QTest::qWaitFor([&] {
            received += reader->readAll().size();
            return received == i * packets_size;
        }, 5000);
        dropped = !log.logged().filter(QRegularExpression("^Peer not reading [0-9]+$")).isEmpty();
        if (!kept_up)
            break;
    }
    log.stop();
    ::close(fd);
    QVERIFY(dropped);
    // The reader got whole chunks only and stays connected after the stuck peer is dropped.
    QCOMPARE(received % packets_size, 0);
    QCOMPARE(reader->state(), QAbstractSocket::ConnectedState);
}

// Connections that never send their handshake cannot pile up: past a small number the one
// that has waited longest is closed, and a real client still links.
void tst_gpi_server::connections_waiting_for_handshake_are_bounded()
{
    // 200 peers each receive the server's handshake and never answer.
    std::vector<std::unique_ptr<QTcpSocket>> waiting;
    for (int i = 0; i < 200; ++i) {
        waiting.push_back(connect_peer());
        QCOMPARE(read_n(*waiting.back(), 8), handshake());
    }
    const auto open = [&] {
        return std::count_if(waiting.begin(), waiting.end(), [](const std::unique_ptr<QTcpSocket> &s) {
            return s->state() == QAbstractSocket::ConnectedState;
        });
    };
    // LINK_MAX_WAITING comes from link-packet.h; the server closes waiting connections until only
    // that many are left.
    QTRY_COMPARE(open(), long(LINK_MAX_WAITING));
    for (int i = 0; i < 200; ++i)
        QCOMPARE(waiting[size_t(i)]->state() == QAbstractSocket::ConnectedState, i >= 200 - LINK_MAX_WAITING);
    expect_alive();
}

// Without its port the server never takes a peer: the reason is logged, as a warning.
void tst_gpi_server::port_taken_is_a_warning()
{
    // A second server on the same port cannot listen; the warning names the port and quotes the
    // reason, and its status stays 0.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^Unable to listen for the unit link on port [0-9]+ \".+\"$"));
    Gpi_server second(port);
    QCOMPARE(second.status(), 0);
}

QTEST_GUILESS_MAIN(tst_gpi_server)
#include "tst_gpi_server.moc"

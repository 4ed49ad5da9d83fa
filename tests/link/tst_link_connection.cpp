// One link connection over loopback: the signals its events give, in order, and how it ends
// when the peer breaks the protocol, stops reading, or a slot deletes the connection.
#include <QtTest>

#include <memory>

#include "link-connection.h"
#include "link-packet.h"
#include "linkpeer.h"

using namespace linkpeer;

// Each test starts from init: a fresh loopback listener, a peer socket the test writes raw packets
// into, and a LinkConnection on the accepted socket, with every signal appended to events as a
// string so that order and count can be compared.
class tst_link_connection : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void events_become_signals_in_order();
    void faults_end_reading_data();
    void faults_end_reading();
    void deleted_by_a_slot_reads_no_further();
    void peer_that_stops_reading_fails_a_write();

private:
    // Accepts the peer's connection and hands its socket to the LinkConnection; it must outlive
    // the connection.
    std::unique_ptr<QTcpServer> listener;
    std::unique_ptr<QTcpSocket> peer;
    std::unique_ptr<LinkConnection> connection; // on a socket owned by `listener`
    // One entry per signal, in the order the slots ran; states entries show only element 7.
    QStringList events;
};

void tst_link_connection::init()
{
    listener = std::make_unique<QTcpServer>();
    QVERIFY(listener->listen(QHostAddress::LocalHost));
    peer = std::make_unique<QTcpSocket>();
    peer->connectToHost(QHostAddress::LocalHost, listener->serverPort());
    // The accept must arrive within 3 s, or the test stops before a connection exists.
    QVERIFY(QTest::qWaitFor([this] { return listener->hasPendingConnections(); }, 3000));
    // "Test peer not reading" is the name the connection logs with, matched in
    // peer_that_stops_reading_fails_a_write.
    connection = std::make_unique<LinkConnection>(listener->nextPendingConnection(), LINK_GPO_STATES,
                                                  link_now_seconds(), "Test peer not reading",
                                                  LinkConnection::Logs {});
    events.clear();
    LinkConnection *c = connection.get();
    connect(c, &LinkConnection::handshaken, this, [this] { events << "handshaken"; });
    connect(c, &LinkConnection::states, this,
            [this](QList<int> s) { events << "states " + QString::number(s.value(7)); });
    connect(c, &LinkConnection::serial, this,
            [this](QByteArray d) { events << "serial " + QString::fromLatin1(d); });
    connect(c, &LinkConnection::keepalive, this, [this] { events << "keepalive"; });
    connect(c, &LinkConnection::refused, this, [this] { events << "refused"; });
    connect(c, &LinkConnection::failed, this, [this] { events << "failed"; });
}

void tst_link_connection::cleanup()
{
    // The connection goes first because its socket belongs to the listener; resetting the listener
    // first would delete that socket under it.
    connection.reset();
    peer.reset();
    listener.reset();
}

// A packet of a type this end does not take is only logged.
void tst_link_connection::events_become_signals_in_order()
{
    // The handshake is logged with a positive number, and the test fails if the line never
    // appears.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Handshake ok [1-9][0-9]*$"));
    QTest::ignoreMessage(QtDebugMsg, "Unknown message 1");
    // typed(1, 8) sits between states and serial, yet leaves no entry: the expected list keeps the
    // order of the other packets.
    peer->write(handshake() + states(0, { 0, 0, 0, 0, 0, 0, 0, 5 }) + typed(1, 8) + serial("ab")
                + keepalive());
    QTRY_COMPARE(events, QStringList({ "handshaken", "states 5", "serial ab", "keepalive" }));
    QCOMPARE(connection->socket()->state(), QAbstractSocket::ConnectedState);
    QVERIFY(connection->receiver().handshaken());
}

void tst_link_connection::faults_end_reading_data()
{
    // Fills the bytes, log and handshaken columns used by faults_end_reading.
    add_fault_rows();
}

// The owner is told, and decides how the connection ends; nothing after the fault is read.
void tst_link_connection::faults_end_reading()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, log);
    QFETCH(bool, handshaken);
    // An empty log column means the fault is expected to log nothing.
    if (!log.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(log));
    // A valid states packet follows the fault; a "states 1" entry would show that reading went on
    // after it.
    peer->write(bytes + states(0, { 0, 0, 0, 0, 0, 0, 0, 1 }));
    // A fault after a good handshake gives failed; one before it gives refused with no handshaken.
    const QStringList expected = handshaken ? QStringList({ "handshaken", "failed" })
                                            : QStringList({ "refused" });
    QTRY_COMPARE(events, expected);
    // The extra 100 ms gives any late signal time to show up before the second compare.
    QTest::qWait(100);
    QCOMPARE(events, expected);
}

// The listening end deletes a connection's record from slots of its signals.
void tst_link_connection::deleted_by_a_slot_reads_no_further()
{
    // Connected after init's slots, so the events slot records "states 1" before this one deletes
    // the connection.
    connect(connection.get(), &LinkConnection::states, this, [this] { connection.reset(); });
    peer->write(handshake() + states(0, { 0, 0, 0, 0, 0, 0, 0, 1 })
                + states(0, { 0, 0, 0, 0, 0, 0, 0, 2 }) + serial("late"));
    // The second states and the "late" serial must not arrive once the connection is gone.
    QTRY_VERIFY(!connection);
    QTest::qWait(100);
    QCOMPARE(events, QStringList({ "handshaken", "states 1" }));
}

void tst_link_connection::peer_that_stops_reading_fails_a_write()
{
    // With a 16-byte read buffer the peer stops draining its socket, so written data piles up on
    // the connection's side.
    peer->setReadBufferSize(16);
    LogCapture log;
    const QByteArray chunk(256 * 1024, 'z');
    // Up to 400 chunks of 256 KiB (100 MiB) are written, stopping at the first signal.
    for (int i = 0; i < 400 && events.isEmpty(); ++i) {
        connection->write_packets(chunk);
        QTest::qWait(1);
    }
    log.stop();
    QCOMPARE(events, QStringList({ "failed" }));
    // Exactly one line: the name given in init followed by a number.
    QCOMPARE(log.logged().filter(QRegularExpression("^Test peer not reading [0-9]+$")).size(), 1);
}

QTEST_GUILESS_MAIN(tst_link_connection)
#include "tst_link_connection.moc"

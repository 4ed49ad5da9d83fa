/*
 * Drives Snmp_Relay, which reads snmpd-style request lines from one pipe and writes replies to
 * another. It passes requests to a device connected on a local socket, either a filled Snmp_Agent
 * or a QLocalSocket the test answers by hand. The relay runs on the test thread, so snmpd_write
 * and snmpd_read pump the event loop while they wait, and out keeps unsplit reply bytes between
 * reads. The tests check how the relay rewrites device answers (none to NONE, OK to DONE) and its
 * own refusals. They also cover time-outs, disconnections, out-of-turn and overlong device lines,
 * a newer device replacing an older one, the finished signal on input end, and the optional wait
 * for a first device.
 */
#include "snmp_agent.h"
#include "snmp-table.h"
#include "snmp_relay.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

// Bytes rather than a QString, so requests are built by concatenating QByteArray.
const QByteArray node = ".1.3.6.1.4.1.61904.16.";

// snmpd's own sequence for a SET: PING and a GET of the object first, the empty line after.
QByteArray snmpd_set(const QByteArray &oid, const QByteArray &value)
{
    // A set request ends with the empty line; the expected replies are PONG, the three lines of
    // the get, PONG, then DONE.
    return "PING\nget\n" + oid + "\nPING\nset\n" + oid + "\n" + value + "\n\n";
}

} // namespace

// The relay between a pipe pair standing in for snmpd and either a real agent or a
// device socket the test drives by hand.
class tst_Snmp_Relay : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void through_agent_data();
    void through_agent();
    void request_split_across_reads();
    void overlong_input_line_keeps_step();
    void without_device_data();
    void without_device();
    void silent_device_times_out_data();
    void silent_device_times_out();
    void device_gone_mid_request();
    void device_out_of_turn_lines_ignored();
    void device_overlong_line_dropped();
    void newer_device_replaces_older();
    void input_closed_finishes();
    void first_request_waits_for_device_data();
    void first_request_waits_for_device();
    void no_device_within_wait_data();
    void no_device_within_wait();
    void wait_ends_with_first_device();

private:
    // Without a wait for the device, unless a test is about that wait.
    void start_relay(int reply_timeout_ms = 500, int device_wait_ms = 0);
    void start_agent();
    QLocalSocket *connect_device();
    void snmpd_write(const QByteArray &bytes);
    QStringList snmpd_read(int lines, int timeout_ms = 3000);
    QStringList snmpd_read_rest();

    std::unique_ptr<QTemporaryDir> dir;
    QString path;
    // Pipe descriptors, [0] the read end and [1] the write end; -1 marks one that is not open, and
    // cleanup closes only the others.
    int to_relay[2] = {-1, -1};
    int from_relay[2] = {-1, -1};
    // Bytes read from the relay but not yet split; a partial line carries over to the next
    // snmpd_read.
    QByteArray out;
    std::unique_ptr<Snmp_Relay> relay;
    std::unique_ptr<Snmp_Agent> agent;
    std::unique_ptr<QLocalSocket> device;
};

void tst_Snmp_Relay::init()
{
    dir.reset(new QTemporaryDir);
    path = dir->filePath(QStringLiteral("sock.unix"));
    QCOMPARE(pipe(to_relay), 0);
    // The relay runs in this thread: writes larger than the pipe must not block the test.
    fcntl(to_relay[1], F_SETFL, O_NONBLOCK);
    // Both ends are nonblocking, so the drain loop in snmpd_read stops when the pipe is empty
    // instead of blocking.
    QCOMPARE(pipe2(from_relay, O_NONBLOCK), 0);
    out.clear();
}

void tst_Snmp_Relay::cleanup()
{
    device.reset();
    agent.reset();
    relay.reset();
    // Device and agent go before the relay, then every open descriptor is closed.
    for (int fd : {to_relay[0], to_relay[1], from_relay[0], from_relay[1]})
        if (fd >= 0)
            close(fd);
    // Reset so a descriptor a test closed itself, as input_closed_finishes does, is not closed
    // again.
    to_relay[0] = to_relay[1] = from_relay[0] = from_relay[1] = -1;
}

void tst_Snmp_Relay::start_relay(int reply_timeout_ms, int device_wait_ms)
{
    // The relay reads to_relay[0], writes from_relay[1] and serves devices at path.
    relay.reset(new Snmp_Relay(to_relay[0], from_relay[1], path, reply_timeout_ms,
                               device_wait_ms));
}

void tst_Snmp_Relay::start_agent()
{
    agent.reset(new Snmp_Agent(nullptr, path));
    fill(agent.get());
    // The relay takes the agent's connection once its event loop has run; until then it
    // answers NONE itself.
    QStringList reply;
    // Up to 50 tries 20 ms apart; NONE means the relay has not taken the agent yet, so the get is
    // sent again.
    for (int i = 0; i < 50 && reply.size() != 3; ++i) {
        QTest::qWait(20);
        snmpd_write("get\n" + node + "1.1\n");
        reply = snmpd_read(1);
        if (reply == QStringList{"NONE"})
            continue;
        // A reply that came only in part is completed up to its three lines.
        reply += snmpd_read(3 - reply.size());
    }
    QCOMPARE(reply, (QStringList{node + "1.1", "string", "TOLVANE"}));
}

QLocalSocket *tst_Snmp_Relay::connect_device()
{
    device.reset(new QLocalSocket);
    device->connectToServer(path);
    // nullptr on failure; callers QVERIFY the result.
    if (!device->waitForConnected(3000))
        return nullptr;
    // The relay sees the connection once its server has run.
    QTest::qWait(100);
    return device.get();
}

void tst_Snmp_Relay::snmpd_write(const QByteArray &bytes)
{
    int done = 0;
    while (done < bytes.size()) {
        // A nonblocking write may take only part, or fail when the pipe is full; events are pumped
        // so the relay drains the pipe, and the rest is retried.
        const ssize_t n = write(to_relay[1], bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += int(n);
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Reads until `lines` lines have come (or the time is up) and returns all complete lines.
QStringList tst_Snmp_Relay::snmpd_read(int lines, int timeout_ms)
{
    char chunk[4096];
    QElapsedTimer timer;
    timer.start();
    // Pumps events so the relay runs, then drains whatever the pipe holds. The result may have
    // more lines than asked for, or fewer on time-out.
    while (out.count('\n') < lines && timer.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ssize_t n;
        while ((n = read(from_relay[0], chunk, sizeof chunk)) > 0)
            out.append(chunk, int(n));
    }
    QStringList result;
    int end;
    while ((end = out.indexOf('\n')) >= 0) {
        result << QString::fromUtf8(out.left(end));
        out.remove(0, end + 1);
    }
    return result;
}

// Everything the relay still says within a short while; used to prove it said nothing.
QStringList tst_Snmp_Relay::snmpd_read_rest()
{
    // The count is never reached, so the call always lasts the full 300 ms and collects everything
    // said in that time.
    return snmpd_read(1000000, 300);
}

void tst_Snmp_Relay::through_agent_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("reply");
    QTest::addColumn<QStringList>("writes");
    const QString s = QString::fromLatin1(node);
    QTest::newRow("PING") << QByteArray("PING\n") << QStringList{"PONG"} << QStringList{};
    QTest::newRow("get product name")
        << "get\n" + node + "1.1\n" << QStringList{s + "1.1", "string", "TOLVANE"}
        << QStringList{};
    QTest::newRow("get unknown") << "get\n" + node + "9.9\n" << QStringList{"NONE"}
                                 << QStringList{};
    QTest::newRow("getnext enterprise")
        << QByteArray("getnext\n.1.3.6.1.4.1.61904\n")
        << QStringList{s + "1.1", "string", "TOLVANE"} << QStringList{};
    QTest::newRow("getnext last") << "getnext\n" + node + "3.8\n" << QStringList{"NONE"}
                                  << QStringList{};
    // The get before the set reads 0, the set itself answers DONE, and the trailing PING proves
    // nothing follows.
    QTest::newRow("set output 2")
        << snmpd_set(node + "3.2", "integer 1") + "PING\n"
        << QStringList{"PONG", s + "3.2", "INTEGER", "0", "PONG", "DONE", "PONG"}
        << QStringList{"3.2=1"};
    QTest::newRow("two sets in a row")
        << snmpd_set(node + "3.1", "integer 1") + snmpd_set(node + "3.8", "integer 0")
        << QStringList{"PONG", s + "3.1", "INTEGER", "0", "PONG", "DONE",
                       "PONG", s + "3.8", "INTEGER", "0", "PONG", "DONE"}
        << QStringList{"3.1=1", "3.8=0"};
    // Refusals come from the relay as single words: unknown objects, inputs in column 2 and 1.1
    // are not-writable; a string to an output is wrong-type. No write reaches the agent.
    QTest::newRow("set unknown object") << "set\n" + node + "3.9\ninteger 1\n\n"
                                        << QStringList{"not-writable"} << QStringList{};
    QTest::newRow("set input is refused") << "set\n" + node + "2.3\ninteger 1\n\n"
                                          << QStringList{"not-writable"} << QStringList{};
    QTest::newRow("set product name is refused") << "set\n" + node + "1.1\ninteger 1\n\n"
                                                 << QStringList{"not-writable"} << QStringList{};
    QTest::newRow("set string value") << "set\n" + node + "3.2\nstring \"1\"\n\n"
                                      << QStringList{"wrong-type"} << QStringList{};
    // Empty lines are skipped even between get and its OID.
    QTest::newRow("empty lines between requests")
        << "\n\nget\n\n" + node + "1.1\n"
        << QStringList{s + "1.1", "string", "TOLVANE"} << QStringList{};
    // A junk line or an unknown word gets no reply; only the PING after it is answered.
    QTest::newRow("binary junk") << QByteArray("\x00\xff\xfe\n", 4) + "PING\n"
                                 << QStringList{"PONG"} << QStringList{};
    QTest::newRow("unknown request word") << QByteArray("hello\nPING\n") << QStringList{"PONG"}
                                          << QStringList{};
}

void tst_Snmp_Relay::through_agent()
{
    QFETCH(QByteArray, request);
    QFETCH(QStringList, reply);
    QFETCH(QStringList, writes);
    start_relay();
    start_agent();
    QSignalSpy spy(agent.get(), &Snmp_Agent::signal_set_val);
    snmpd_write(request);
    QCOMPARE(snmpd_read(reply.size()), reply);
    // Proves no stray lines follow the expected reply.
    QCOMPARE(snmpd_read_rest(), QStringList{});
    QCOMPARE(emitted_writes(spy), writes);
}

void tst_Snmp_Relay::request_split_across_reads()
{
    start_relay();
    start_agent();
    const QByteArray request = "getnext\n" + node + "1.1\n";
    // One byte per write, 5 ms apart, so the relay sees the request over many reads.
    for (char c : request) {
        snmpd_write(QByteArray(1, c));
        QTest::qWait(5);
    }
    QCOMPARE(snmpd_read(3), (QStringList{node + "2.1", "INTEGER", "0"}));
}

void tst_Snmp_Relay::overlong_input_line_keeps_step()
{
    start_relay();
    start_agent();
    // A 100000-digit OID is answered NONE, and the PING after it still gets PONG.
    snmpd_write("get\n" + node + QByteArray(100000, '1') + "\nPING\n");
    QCOMPARE(snmpd_read(2, 5000), (QStringList{"NONE", "PONG"}));
}

void tst_Snmp_Relay::without_device_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("reply");
    QTest::newRow("PING") << QByteArray("PING\n") << QStringList{"PONG"};
    // With no device and no wait, reads answer NONE and a set answers resource-unavailable.
    QTest::newRow("get") << "get\n" + node + "1.1\n" << QStringList{"NONE"};
    QTest::newRow("getnext") << QByteArray("getnext\n.1.3.6.1.4.1.61904\n")
                             << QStringList{"NONE"};
    QTest::newRow("set") << "set\n" + node + "3.2\ninteger 1\n\n"
                         << QStringList{"resource-unavailable"};
}

void tst_Snmp_Relay::without_device()
{
    QFETCH(QByteArray, request);
    QFETCH(QStringList, reply);
    start_relay();
    snmpd_write(request);
    QCOMPARE(snmpd_read(reply.size(), 1000), reply);
}

void tst_Snmp_Relay::silent_device_times_out_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("forwarded");
    QTest::addColumn<QString>("reply");
    QTest::newRow("PING") << QByteArray("PING\n") << QByteArray("PING\n") << "PONG";
    QTest::newRow("get") << "get\n" + node + "1.1\n" << "get\n" + node + "1.1\n" << "NONE";
    // The set is passed on without its closing empty line.
    QTest::newRow("set") << "set\n" + node + "3.2\ninteger 1\n\n"
                         << "set\n" + node + "3.2\ninteger 1\n" << "resource-unavailable";
}

void tst_Snmp_Relay::silent_device_times_out()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, forwarded);
    QFETCH(QString, reply);
    start_relay();
    QLocalSocket *dev = connect_device();
    QVERIFY(dev);
    QSignalSpy gone(dev, &QLocalSocket::disconnected);
    snmpd_write(request);
    QByteArray got;
    // QTRY_COMPARE re-evaluates the expression, so reads keep adding to got until the forwarded
    // request is complete.
    QTRY_COMPARE(got += dev->readAll(), forwarded);
    // The relay answers itself when the default 500 ms reply time-out runs out.
    QCOMPARE(snmpd_read(1, 3000), QStringList{reply});
    // The late answer must not be taken for the answer to a later request.
    QTRY_COMPARE(gone.size(), 1);
    snmpd_write("get\n" + node + "1.1\n");
    QCOMPARE(snmpd_read(1, 1000), QStringList{"NONE"});
}

void tst_Snmp_Relay::device_gone_mid_request()
{
    // A long reply time-out: the answer must come from the disconnection, not the timer.
    start_relay(10000);
    QLocalSocket *dev = connect_device();
    QVERIFY(dev);
    snmpd_write("get\n" + node + "1.1\n");
    QTRY_VERIFY(dev->bytesAvailable() > 0);
    // Only the first of the three reply lines is sent before the device disconnects.
    dev->write(node + "1.1\n");
    dev->flush();
    QTest::qWait(50);
    device.reset();
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(snmpd_read(1, 5000), QStringList{"NONE"});
    // Far below the 10 s reply time-out, so the NONE came from the disconnection.
    QVERIFY(timer.elapsed() < 5000);
}

void tst_Snmp_Relay::device_out_of_turn_lines_ignored()
{
    start_relay();
    QLocalSocket *dev = connect_device();
    QVERIFY(dev);
    // Lines sent before any request must be discarded; the reply to the later get then passes
    // through unchanged.
    dev->write("PONG\nDONE\nnone\n");
    dev->flush();
    QTest::qWait(100);
    snmpd_write("get\n" + node + "2.1\n");
    QByteArray got;
    QTRY_COMPARE(got += dev->readAll(), "get\n" + node + "2.1\n");
    dev->write(node + "2.1\nINTEGER\n1\n");
    QCOMPARE(snmpd_read(3), (QStringList{node + "2.1", "INTEGER", "1"}));
}

void tst_Snmp_Relay::device_overlong_line_dropped()
{
    start_relay();
    QLocalSocket *dev = connect_device();
    QVERIFY(dev);
    QSignalSpy gone(dev, &QLocalSocket::disconnected);
    snmpd_write("get\n" + node + "1.1\n");
    QTRY_VERIFY(dev->bytesAvailable() > 0);
    // 10000 bytes with no newline: the relay answers NONE and disconnects the device.
    dev->write(QByteArray(10000, 'x'));
    dev->flush();
    QCOMPARE(snmpd_read(1, 3000), QStringList{"NONE"});
    QTRY_COMPARE(gone.size(), 1);
}

void tst_Snmp_Relay::newer_device_replaces_older()
{
    start_relay();
    // Connected first; when start_agent's connection is taken, this older one must be
    // disconnected.
    std::unique_ptr<QLocalSocket> older(new QLocalSocket);
    older->connectToServer(path);
    QVERIFY(older->waitForConnected(3000));
    QSignalSpy gone(older.get(), &QLocalSocket::disconnected);
    start_agent();
    QTRY_COMPARE(gone.size(), 1);
}

void tst_Snmp_Relay::input_closed_finishes()
{
    start_relay();
    QSignalSpy finished(relay.get(), &Snmp_Relay::finished);
    // Closing the write end gives the relay end of input, which must emit finished.
    close(to_relay[1]);
    to_relay[1] = -1;
    QTRY_COMPARE(finished.size(), 1);
}

void tst_Snmp_Relay::first_request_waits_for_device_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("forwarded");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("reply");
    const QString s = QString::fromLatin1(node);
    QTest::newRow("get") << "get\n" + node + "1.1\n" << "get\n" + node + "1.1\n"
                         << node + "1.1\nstring\nTOLVANE\n"
                         << QStringList{s + "1.1", "string", "TOLVANE"};
    QTest::newRow("getnext") << QByteArray("getnext\n.1.3.6.1.4.1.61904\n")
                             << QByteArray("getnext\n.1.3.6.1.4.1.61904\n")
                             << node + "1.1\nstring\nTOLVANE\n"
                             << QStringList{s + "1.1", "string", "TOLVANE"};
    QTest::newRow("set") << "set\n" + node + "3.2\ninteger 1\n\n"
                         << "set\n" + node + "3.2\ninteger 1\n" << QByteArray("OK\n")
                         << QStringList{"DONE"};
    // snmpd's first words to a new handler: answered at once, then the get waits.
    QTest::newRow("PING then get")
        << "PING\nget\n" + node + "2.1\n" << "get\n" + node + "2.1\n"
        << node + "2.1\nINTEGER\n1\n" << QStringList{"PONG", s + "2.1", "INTEGER", "1"};
}

void tst_Snmp_Relay::first_request_waits_for_device()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, forwarded);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, reply);
    // 500 ms reply time-out and up to 3 s of waiting for a first device.
    start_relay(500, 3000);
    snmpd_write(request);
    // The device program connects at its next reconnect attempt, up to a second later.
    const QStringList before = snmpd_read(reply.size(), 600);
    QCOMPARE(before, reply.mid(0, before.size()));
    QVERIFY(before.size() < reply.size());
    QLocalSocket *dev = connect_device();
    QVERIFY(dev);
    QByteArray got;
    QTRY_COMPARE(got += dev->readAll(), forwarded);
    dev->write(answer);
    // The device's answer passes through once it connects; for the set, OK becomes DONE.
    QCOMPARE(before + snmpd_read(reply.size() - before.size()), reply);
}

void tst_Snmp_Relay::no_device_within_wait_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("waits");
    // PING needs no device and is answered without waiting.
    QTest::newRow("PING") << QByteArray("PING\n") << "PONG" << false;
    QTest::newRow("get") << "get\n" + node + "1.1\n" << "NONE" << true;
    QTest::newRow("set") << "set\n" + node + "3.2\ninteger 1\n\n" << "resource-unavailable"
                         << true;
}

void tst_Snmp_Relay::no_device_within_wait()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, reply);
    QFETCH(bool, waits);
    const int wait_ms = 1000;
    start_relay(500, wait_ms);
    QElapsedTimer timer;
    timer.start();
    snmpd_write(request);
    QCOMPARE(snmpd_read(1, 3000), QStringList{reply});
    if (!waits) {
        QVERIFY2(timer.elapsed() < wait_ms / 2, qPrintable(QString::number(timer.elapsed())));
        return;
    }
    // The wait is a coarse timer, which Qt may fire up to 5 % early.
    QVERIFY2(timer.elapsed() >= wait_ms * 9 / 10, qPrintable(QString::number(timer.elapsed())));
    // The wait is over: later requests are answered at once.
    timer.restart();
    snmpd_write("get\n" + node + "1.1\n");
    QCOMPARE(snmpd_read(1, 3000), QStringList{"NONE"});
    QVERIFY(timer.elapsed() < wait_ms / 2);
}

void tst_Snmp_Relay::wait_ends_with_first_device()
{
    // A 10 s wait that must end when the first device connects, even though it leaves again at
    // once.
    start_relay(500, 10000);
    QVERIFY(connect_device());
    device.reset();
    QTest::qWait(100);
    // A device that came and went is absent as in normal running, not awaited.
    QElapsedTimer timer;
    timer.start();
    snmpd_write("get\n" + node + "1.1\n");
    QCOMPARE(snmpd_read(1, 3000), QStringList{"NONE"});
    // Answered well inside 1 s, far below the 10 s wait.
    QVERIFY(timer.elapsed() < 1000);
}

QTEST_MAIN(tst_Snmp_Relay)
#include "tst_snmp_relay.moc"

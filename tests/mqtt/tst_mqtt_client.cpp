// Mqtt_client against Debian's mosquitto broker, started by each test on a free port with a
// configuration of its own, and its command-line clients as the other side.

#include <QtTest>

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>


#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "mqtt-client.h"
#include "test-helpers.h"

namespace {

// Checked in initTestCase, where its absence skips the whole test case.
const char *const kBroker = "/usr/sbin/mosquitto";

// One 200 ms connect attempt; start polls it because a started process is not yet a listening
// broker.
bool port_open(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(200);
}

// One broker process; stopped by its PID at the end.
class Broker
{
public:
    Broker(const QString &dir, quint16 port) : dir(dir), port(port) {}
    ~Broker() { stop(); }

    // The configuration is named by port so brokers of several tests in one directory never share
    // a file. An extra text replaces the allow_anonymous line, so callers passing one must set it
    // themselves. Without persistence a restarted broker forgets retained messages, which the
    // reconnect test relies on. Returns true only once the port accepts within 5 s.
    bool start(const QString &extra = QString())
    {
        const QString conf = dir + QStringLiteral("/mosquitto-%1.conf").arg(port);
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QStringLiteral("listener %1 127.0.0.1\npersistence false\n").arg(port).toUtf8());
        // Run as root, it would read the test's files as user mosquitto, which may not.
        f.write("user root\n");
        f.write(extra.isEmpty() ? "allow_anonymous true\n" : extra.toUtf8());
        f.close();
        // The broker's error output goes to the test's own.
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.start(QString::fromLatin1(kBroker), { QStringLiteral("-c"), conf });
        if (!proc.waitForStarted(5000))
            return false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            if (port_open(port))
                return true;
            QTest::qWait(50);
        }
        return false;
    }
    void stop()
    {
        if (proc.state() != QProcess::NotRunning) {
            // Through QProcess, never kill() with its processId(): that is 0 while the process
            // is not known, and kill(0) would hit the test's own process group.
            proc.kill();
            proc.waitForFinished(5000);
        }
    }

    const QString dir;
    const quint16 port;
    QProcess proc;
};

// mosquitto_sub on a filter: every message as "topic payload".
class Subscriber
{
public:
    // -v prints topic and payload separated by a space, -q 1 subscribes at QoS 1; a started
    // process is not yet subscribed, so tests poll with QTRY macros.
    Subscriber(quint16 port, const QString &filter, const QStringList &extra = {})
    {
        proc.start(QStringLiteral("mosquitto_sub"),
                   QStringList { "-h", "127.0.0.1", "-p", QString::number(port), "-q", "1",
                                 "-v", "-t", filter }
                           + extra);
        proc.waitForStarted(5000);
    }
    // Killed, since mosquitto_sub runs until stopped.
    ~Subscriber()
    {
        proc.kill();
        proc.waitForFinished(5000);
    }
    // Moves each complete line from the raw buffer into taken, leaving a partial line until its
    // newline arrives; returns every line seen so far, not only new ones.
    QStringList lines()
    {
        buffer += proc.readAllStandardOutput();
        QStringList all;
        int nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
            taken << QString::fromUtf8(buffer.left(nl));
            buffer.remove(0, nl + 1);
        }
        return taken;
    }
    bool seen(const QString &line) { return lines().contains(line); }
    // The last payload seen on a topic, or a null text.
    QString last(const QString &topic)
    {
        // Matching the topic plus a space keeps input/1 from matching input/10; a line that is
        // only the topic gives an empty but non-null text, which tests tell apart from a topic
        // never seen.
        QString payload;
        for (const QString &l : lines()) {
            if (l.startsWith(topic + ' '))
                payload = l.mid(topic.size() + 1);
            else if (l == topic)
                payload = QStringLiteral("");
        }
        return payload;
    }

    QProcess proc;
    QByteArray buffer;
    QStringList taken;
};

// Blocks until mosquitto_pub exits and returns its exit code, 0 on success; the client under test
// handles the message only once the event loop runs again.
int mosquitto_pub(quint16 port, const QString &topic, const QString &message)
{
    return QProcess::execute(QStringLiteral("mosquitto_pub"),
                             { "-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-t",
                               topic, "-m", message });
}

// The longest time the event loop went without running a 10 ms timer.
class LoopWatch
{
public:
    // Each tick records the time since the previous one, so a loop blocked for 300 ms shows as a
    // gap of about 300; tests require under 100.
    LoopWatch()
    {
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            longest = std::max(longest, since.restart());
        });
        since.start();
        tick.start();
    }
    qint64 longest = 0;

private:
    QTimer tick;
    QElapsedTimer since;
};

// A broker played by the test: accepts the login and subscription, and acknowledges
// publications only while acking is set. Keeps the last payload of each topic.
class ScriptedBroker : public QObject
{
public:
    // Listens on a port the system picks; each new connection becomes peer, so replies go to the
    // latest one.
    ScriptedBroker()
    {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            peer = server.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, this, [this] { take(peer->readAll()); });
        });
    }
    quint16 port() const { return server.serverPort(); }
    // Switching acking on sends the withheld PUBACKs in the order their publications arrived.
    void set_acking(bool on)
    {
        acking = on;
        if (on) {
            for (quint16 id : unacked)
                reply(QByteArray("\x40\x02", 2) + id_bytes(id));
            unacked.clear();
        }
    }

    QHash<QByteArray, QByteArray> last;
    int publications = 0;
    bool acking = true;
    QList<quint16> unacked;

private:
    static QByteArray id_bytes(quint16 id)
    {
        return QByteArray(1, char(id >> 8)) + QByteArray(1, char(id & 0xff));
    }
    void reply(const QByteArray &b)
    {
        if (peer)
            peer->write(b);
    }
    // Handles every whole packet in the buffer and keeps a trailing partial one for the next read.
    // Example: length bytes C8 01 give 0x48 + (1 << 7) = 200, with pos ending at 3.
    void take(const QByteArray &bytes)
    {
        buffer += bytes;
        for (;;) {
            // Fixed header, then the remaining length in up to four 7-bit groups.
            int pos = 1, length = 0, shift = 0;
            while (true) {
                if (pos >= buffer.size())
                    return;
                const quint8 b = quint8(buffer[pos++]);
                length |= (b & 0x7f) << shift;
                shift += 7;
                if (!(b & 0x80))
                    break;
            }
            // Incomplete packet: nothing is removed until all of it has arrived.
            if (buffer.size() < pos + length)
                return;
            const quint8 type = quint8(buffer[0]);
            const QByteArray body = buffer.mid(pos, length);
            buffer.remove(0, pos + length);
            // CONNECT gets a CONNACK accepting it, SUBSCRIBE a SUBACK with the request's packet id
            // granting QoS 1, PINGREQ a PINGRESP; other packet types are dropped.
            if ((type & 0xf0) == 0x10) {
                reply(QByteArray("\x20\x02\x00\x00", 4));
            } else if ((type & 0xf0) == 0x80) {
                reply(QByteArray("\x90\x03", 2) + body.left(2) + QByteArray("\x01", 1));
            } else if ((type & 0xf0) == 0xc0) {
                reply(QByteArray("\xd0\x00", 2));
            } else if ((type & 0xf0) == 0x30) {
                // The body is a 2-byte topic length, the topic, a 2-byte packet id and the
                // payload; reading the id assumes publications with QoS above 0.
                const int tlen = (quint8(body[0]) << 8) | quint8(body[1]);
                const QByteArray topic = body.mid(2, tlen);
                const quint16 id = quint16((quint8(body[2 + tlen]) << 8) | quint8(body[3 + tlen]));
                last.insert(topic, body.mid(4 + tlen));
                ++publications;
                if (acking)
                    reply(QByteArray("\x40\x02", 2) + id_bytes(id));
                else
                    unacked.append(id);
            }
        }
    }

    QTcpServer server;
    QTcpSocket *peer = nullptr;
    QByteArray buffer;
};

// Input 3 and output 1 on, which tests look for as input/3 and output/1 equal to 1; mode 2 is what
// output_command calls standalone.
mqtt_state_t some_state()
{
    mqtt_state_t s;
    s.gpi = { 0, 0, 1, 0, 0, 0, 0, 0 };
    s.gpo = { 1, 0, 0, 0, 0, 0, 0, 0 };
    s.link = 1;
    s.mode = 2;
    for (int n = 1; n <= 8; ++n) {
        s.gpi_names << QStringLiteral("in %1").arg(n);
        s.gpo_names << QStringLiteral("out %1").arg(n);
    }
    return s;
}

// Only broker and topic are set; everything else keeps mqtt_config_t's defaults.
mqtt_config_t config_for(quint16 port)
{
    mqtt_config_t c;
    c.broker = QStringLiteral("127.0.0.1:%1").arg(port);
    c.topic = QStringLiteral("test/unit");
    return c;
}

// Runs in dir so relative file names land there; on a non-zero exit or after 30 s it prints the
// command and its merged output and returns false.
bool run(const QStringList &argv, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(argv.first(), argv.mid(1));
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning() << argv << p.readAll();
        return false;
    }
    return true;
}

} // namespace

class tst_MqttClient : public QObject
{
    Q_OBJECT

private:
    // One directory for the whole test case, so certificates and the password file made once are
    // reused by later tests and rows.
    QTemporaryDir dir;

    // A test CA, a certificate for "localhost" signed by it, and a second CA that signed
    // nothing the broker uses; made once.
    bool make_certificates()
    {
        const QString d = dir.path();
        // server.crt is made last, so its presence means all files exist.
        if (QFile::exists(dir.filePath("server.crt")))
            return true;
        QFile ext(dir.filePath("san.ext"));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write("subjectAltName=DNS:localhost\n");
        ext.close();
        // Both CAs are self-signed, and only ca signs the broker's certificate, so other.crt can
        // never verify it.
        for (const char *n : { "ca", "other" }) {
            const QString name = QString::fromLatin1(n);
            if (!run({ "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                       "-subj", "/CN=test " + name, "-keyout", name + ".key", "-out",
                       name + ".crt" },
                     d))
                return false;
        }
        return run({ "openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                     "-keyout", "server.key", "-out", "server.csr" },
                   d)
                && run({ "openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey",
                         "ca.key", "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out",
                         "server.crt" },
                       d);
    }

private slots:
    void initTestCase()
    {
        // Missing tools skip every test rather than fail them.
        if (!QFile::exists(QString::fromLatin1(kBroker))
            || QStandardPaths::findExecutable("mosquitto_sub").isEmpty())
            QSKIP("needs Debian's mosquitto and mosquitto-clients");
        QVERIFY(dir.isValid());
    }

    void publishes_everything_retained_then_changes()
    {
        Broker broker(dir.path(), free_port());
        QVERIFY(broker.start());
        Mqtt_client client;
        client.set_mac("0200000000aa");
        mqtt_state_t s = some_state();
        client.set_state(s);
        client.configure(config_for(broker.port));
        QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 5000);
        QCOMPARE(client.base_topic(), QString("test/unit"));

        // Subscribed afterwards: it sees the retained messages.
        Subscriber sub(broker.port, "test/unit/#");
        QTRY_VERIFY_WITH_TIMEOUT(sub.seen("test/unit/status online"), 5000);
        QTRY_COMPARE(sub.last("test/unit/input/3"), QString("1"));
        QCOMPARE(sub.last("test/unit/input/1"), QString("0"));
        QCOMPARE(sub.last("test/unit/output/1"), QString("1"));
        QCOMPARE(sub.last("test/unit/output/8"), QString("0"));
        QCOMPARE(sub.last("test/unit/link"), QString("1"));
        QCOMPARE(sub.last("test/unit/rs232_link"), QString("0"));
        QVERIFY(sub.last("test/unit/state").contains("\"inputs\":[0,0,1,0,0,0,0,0]"));
        // This state never publishes failsafe, so last() gives a null text.
        QVERIFY(sub.last("test/unit/failsafe").isNull());

        // Changing input 5, index 4, must publish its topic and a new state document.
        s.gpi[4] = 1;
        client.set_state(s);
        QTRY_COMPARE(sub.last("test/unit/input/5"), QString("1"));
        QTRY_VERIFY(sub.last("test/unit/state").contains("\"inputs\":[0,0,1,0,1,0,0,0]"));
    }

    void output_command_data()
    {
        // Rows call mode 2 standalone, 1 server and 0 client; only standalone with ON or 0 gives a
        // set_output.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<int>("value"); // -1: no set_output
        QTest::newRow("standalone ON") << 2 << "ON" << 1;
        QTest::newRow("standalone 0") << 2 << "0" << 0;
        QTest::newRow("server mode") << 1 << "ON" << -1;
        QTest::newRow("client mode") << 0 << "1" << -1;
        QTest::newRow("standalone, other payload") << 2 << "toggle" << -1;
    }
    void output_command()
    {
        QFETCH(int, mode);
        QFETCH(QString, payload);
        QFETCH(int, value);
        Broker broker(dir.path(), free_port());
        QVERIFY(broker.start());
        Mqtt_client client;
        mqtt_state_t s = some_state();
        s.mode = mode;
        client.set_state(s);
        client.configure(config_for(broker.port));
        QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 5000);
        // Made after connecting, so only the commands published below count.
        QSignalSpy outputs(&client, &Mqtt_client::set_output);
        // The subscription goes out with the CONNACK's handling; give it a moment.
        QTest::qWait(200);
        QCOMPARE(mosquitto_pub(broker.port, "test/unit/output/3/set", payload), 0);
        if (value < 0) {
            QTest::qWait(500);
            QCOMPARE(outputs.count(), 0);
        } else {
            QTRY_COMPARE(outputs.count(), 1);
            // Topic output/3 becomes index 2: topics number outputs from 1, the signal from 0.
            QCOMPARE(outputs.at(0).at(0).toInt(), 2);
            QCOMPARE(outputs.at(0).at(1).toInt(), value);
        }
        // Another output number is never obeyed.
        QCOMPARE(mosquitto_pub(broker.port, "test/unit/output/9/set", "1"), 0);
        QTest::qWait(300);
        // Output 9 lies past the eight outputs, so the count stays what the first publication
        // left.
        QCOMPARE(outputs.count(), value < 0 ? 0 : 1);
    }

    void will_says_offline_when_the_client_goes()
    {
        Broker broker(dir.path(), free_port());
        QVERIFY(broker.start());
        auto client = std::make_unique<Mqtt_client>();
        client->configure(config_for(broker.port));
        QTRY_VERIFY_WITH_TIMEOUT(client->connected(), 5000);
        Subscriber sub(broker.port, "test/unit/status");
        QTRY_COMPARE(sub.last("test/unit/status"), QString("online"));
        // The subscriber has already seen online, so offline proves a publication after the client
        // was destroyed.
        client.reset();
        QTRY_COMPARE(sub.last("test/unit/status"), QString("offline"));
    }

    void reconnects_and_republishes_after_broker_restart()
    {
        Broker broker(dir.path(), free_port());
        QVERIFY(broker.start());
        Mqtt_client client;
        client.set_state(some_state());
        client.configure(config_for(broker.port));
        QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 5000);
        QSignalSpy changes(&client, &Mqtt_client::connection_changed);
        // Stopping the broker must drop the connection, which starts the back-off schedule.
        broker.stop();
        QTRY_VERIFY(!client.connected());
        QTest::qWait(2500); // two failed attempts: 1 s, then 2 s
        QVERIFY(broker.start());
        // The next attempt comes at most 4 s after the last.
        QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 6000);
        // A fresh broker without persistence: all of it again.
        Subscriber sub(broker.port, "test/unit/#");
        QTRY_COMPARE(sub.last("test/unit/input/3"), QString("1"));
        QTRY_COMPARE(sub.last("test/unit/status"), QString("online"));
        QVERIFY(!sub.last("test/unit/state").isEmpty());
    }

    void login_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right") << "unit" << "s3cret" << true;
        QTest::newRow("wrong password") << "unit" << "guess" << false;
        QTest::newRow("no login") << "" << "" << false;
    }
    void login()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        // Made once with mosquitto_passwd and reused by the other rows.
        const QString passwords = dir.filePath("passwords");
        if (!QFile::exists(passwords))
            QVERIFY(run({ "mosquitto_passwd", "-b", "-c", passwords, "unit", "s3cret" }, dir.path()));
        Broker broker(dir.path(), free_port());
        // Replaces the default allow_anonymous true, so only the user and password written to the
        // file get in.
        QVERIFY(broker.start(QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords)));
        LogCapture log;
        Mqtt_client client;
        mqtt_config_t c = config_for(broker.port);
        c.user = user;
        c.password = password;
        client.configure(c);
        if (accepted) {
            QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 5000);
            return;
        }
        // Refused, and tried again after the back-off: one log line per attempt.
        QTRY_COMPARE_WITH_TIMEOUT(log.logged().filter("refused the connection").size(), 2, 5000);
        QVERIFY(!client.connected());
    }

    // The broker's certificate names "localhost" and is signed by ca.crt.
    void tls_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("ca");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right CA, name in certificate") << "localhost" << "ca.crt" << true;
        QTest::newRow("other CA") << "localhost" << "other.crt" << false;
        QTest::newRow("address not in certificate") << "127.0.0.1" << "ca.crt" << false;
        QTest::newRow("CA file missing") << "localhost" << "missing.crt" << false;
    }
    void tls()
    {
        QFETCH(QString, host);
        QFETCH(QString, ca);
        QFETCH(bool, accepted);
        const QString d = dir.path();
        QVERIFY(make_certificates());
        Broker broker(d, free_port());
        // A TLS listener with the test CA and the localhost certificate; anonymous logins stay
        // allowed, so only the certificate check decides.
        QVERIFY(broker.start(QStringLiteral("allow_anonymous true\ncafile %1/ca.crt\n"
                                            "certfile %1/server.crt\nkeyfile %1/server.key\n")
                                     .arg(d)));
        // Started before the client so any blocking while loading the CA or during the handshake
        // shows as a long gap.
        LoopWatch watch;
        Mqtt_client client;
        mqtt_config_t c;
        c.broker = QStringLiteral("%1:%2").arg(host).arg(broker.port);
        c.ca = dir.filePath(ca);
        client.set_state(some_state());
        client.configure(c);
        if (accepted) {
            QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 5000);
        } else {
            // A failed verification must keep the client disconnected through its retries over 2.5
            // s.
            QTest::qWait(2500);
            QVERIFY(!client.connected());
        }
        QVERIFY2(watch.longest < 100, QByteArray::number(watch.longest));
    }

    // Brokers that never answer: the event loop keeps running throughout.
    void never_blocks_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("name that does not resolve") << 0;
        QTest::newRow("accepts, then says nothing") << 1;
        QTest::newRow("never accepts") << 2;
        QTest::newRow("nobody listening") << 3;
    }
    void never_blocks()
    {
        QFETCH(int, kind);
        QTcpServer silent;
        int backlog_fd = -1;
        QList<int> fillers;
        mqtt_config_t c = config_for(0);
        quint16 port = 0;
        if (kind == 0) {
            // .invalid is a reserved top-level domain, so the name never resolves.
            c.broker = QStringLiteral("no-such-broker.invalid");
        } else if (kind == 1) {
            // Accepts connections but never sends any MQTT answer.
            QVERIFY(silent.listen(QHostAddress::LocalHost));
            port = silent.serverPort();
        } else if (kind == 2) {
            // A listener whose queue is full and that never accepts: further SYNs are dropped.
            backlog_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QCOMPARE(::bind(backlog_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            // Backlog 0 and three non-blocking connects that nobody accepts fill the queue, so the
            // client's SYN goes unanswered and its connect hangs.
            QCOMPARE(::listen(backlog_fd, 0), 0);
            socklen_t len = sizeof a;
            ::getsockname(backlog_fd, reinterpret_cast<sockaddr *>(&a), &len);
            port = ntohs(a.sin_port);
            for (int n = 0; n < 3; ++n) {
                const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ::connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
                fillers << f;
            }
        } else {
            // A port free_port found, with nothing listening, so connects are refused at once.
            port = free_port();
        }
        // Only the name row keeps a broker without a port.
        if (port)
            c.broker = QStringLiteral("127.0.0.1:%1").arg(port);
        QSignalSpy accepted(&silent, &QTcpServer::newConnection);
        LoopWatch watch;
        LogCapture log;
        Mqtt_client client;
        client.set_state(some_state());
        client.configure(c);
        // Fifty state changes while not connected must not stall the loop either.
        for (int n = 0; n < 50; ++n)
            client.set_state(some_state());
        // The silent one: its time-out, then the first back-off.
        QTest::qWait(kind == 1 ? Mqtt_client::CONNECT_TIMEOUT_MS + 1500 : 3000);
        QVERIFY(!client.connected());
        log.stop();
        qInfo() << "longest wait of the event loop:" << watch.longest << "ms";
        QVERIFY2(watch.longest < 100, QByteArray::number(watch.longest));
        if (kind == 1) {
            QVERIFY(log.logged().filter("no answer from").size() >= 1);
            // Exactly two accepts: the first attempt and one more after its time-out and the 1 s
            // back-off.
            QCOMPARE(accepted.count(), 2);
        }
        // The raw descriptors have no owner, so they are closed by hand.
        for (int f : fillers)
            ::close(f);
        if (backlog_fd >= 0)
            ::close(backlog_fd);
    }

    // Connected and idle, with and without TLS: the client wakes only for its keepalive timer,
    // never spins on a socket that is always writable.
    void idle_connection_is_quiet_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << false;
        QTest::newRow("TLS") << true;
    }
    void idle_connection_is_quiet()
    {
        QFETCH(bool, tls);
        if (tls)
            QVERIFY(make_certificates());
        Broker broker(dir.path(), free_port());
        QVERIFY(broker.start(tls ? QStringLiteral("allow_anonymous true\ncafile %1/ca.crt\n"
                                                  "certfile %1/server.crt\nkeyfile %1/server.key\n")
                                           .arg(dir.path())
                                 : QString()));
        Mqtt_client client;
        mqtt_config_t c = config_for(broker.port);
        if (tls) {
            c.broker = QStringLiteral("localhost:%1").arg(broker.port);
            c.ca = dir.filePath("ca.crt");
        }
        client.set_state(some_state());
        client.configure(c);
        QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 5000);
        // Half a second lets the first publications finish before CPU time is measured.
        QTest::qWait(500);
        timespec before, after;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
        QTest::qWait(3000);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
        // Seconds and nanoseconds are subtracted apart; a negative nanosecond part is offset by
        // the seconds, as from 1.900 s to 2.050 s: 1000 + (50000000 - 900000000) / 1000000 = 150
        // ms.
        const qint64 cpu_ms = (after.tv_sec - before.tv_sec) * 1000
                + (after.tv_nsec - before.tv_nsec) / 1000000;
        qInfo() << "CPU time over 3 s connected and idle:" << cpu_ms << "ms";
        // Under 100 ms of CPU in 3 s means the client mostly sleeps between keepalives.
        QVERIFY2(cpu_ms < 100, QByteArray::number(cpu_ms));
        QVERIFY(client.connected());
    }

    // A broker that stops acknowledging: the client holds at most MAX_IN_FLIGHT publications
    // however many changes come, and sends the latest state once the broker catches up.
    void slow_broker_bounds_the_queue()
    {
        ScriptedBroker broker;
        Mqtt_client client;
        mqtt_state_t s = some_state();
        client.set_state(s);
        client.configure(config_for(broker.port()));
        QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 5000);
        QTRY_COMPARE(broker.last.value("test/unit/status"), QByteArray("online"));
        // From here the broker collects packet ids in unacked instead of answering.
        broker.set_acking(false);
        for (int n = 0; n < 2000; ++n) {
            // Inputs flip in groups of eight: for n = 8 to 15 each becomes (n / 8) % 2 = 1, for 16
            // to 23 back to 0; output 1 alternates with every change.
            s.gpi[n % 8] = (n / 8) % 2;
            s.gpo[0] = n % 2;
            client.set_state(s);
            // Lets the client send and the broker read, so the in-flight count can actually reach
            // its limit.
            QCoreApplication::processEvents();
            QVERIFY(client.unacknowledged() <= Mqtt_client::MAX_IN_FLIGHT);
        }
        s.gpi = { 1, 0, 1, 0, 1, 0, 1, 1 };
        client.set_state(s);
        // By now the window is full, so the count sits exactly at MAX_IN_FLIGHT.
        QCOMPARE(client.unacknowledged(), Mqtt_client::MAX_IN_FLIGHT);
        broker.set_acking(true);
        // Only the last state is checked for.
        QTRY_VERIFY(broker.last.value("test/unit/state").contains("\"inputs\":[1,0,1,0,1,0,1,1]"));
        QTRY_COMPARE(broker.last.value("test/unit/input/8"), QByteArray("1"));
        QTRY_COMPARE(client.unacknowledged(), 0);
        QVERIFY(client.connected());
    }

    // A new topic: the old one is left with the will, the new one gets everything.
    void changed_settings_reconnect()
    {
        Broker broker(dir.path(), free_port());
        QVERIFY(broker.start());
        Mqtt_client client;
        client.set_state(some_state());
        client.configure(config_for(broker.port));
        QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 5000);
        Subscriber sub(broker.port, "#");
        QTRY_COMPARE(sub.last("test/unit/status"), QString("online"));
        mqtt_config_t c = config_for(broker.port);
        // The trailing slash is dropped from the base topic.
        c.topic = "test/moved/";
        client.configure(c);
        QCOMPARE(client.base_topic(), QString("test/moved"));
        // The old topic's status turns offline while the new one is published in full.
        QTRY_COMPARE(sub.last("test/unit/status"), QString("offline"));
        QTRY_COMPARE(sub.last("test/moved/status"), QString("online"));
        QTRY_COMPARE(sub.last("test/moved/input/3"), QString("1"));
        // The same settings again: no new connection.
        QSignalSpy changes(&client, &Mqtt_client::connection_changed);
        // Identical settings must not reconnect, so connection_changed stays silent for 300 ms.
        client.configure(c);
        QTest::qWait(300);
        QCOMPARE(changes.count(), 0);
        // Without a topic, the MAC names it.
        c.topic.clear();
        client.set_mac("02000000000b");
        client.configure(c);
        // Without a topic, the base topic is tolvane/ plus the MAC given to set_mac.
        QCOMPARE(client.base_topic(), QString("tolvane/02000000000b"));
        QTRY_COMPARE(sub.last("tolvane/02000000000b/status"), QString("online"));
    }

    void empty_broker_stops()
    {
        Broker broker(dir.path(), free_port());
        QVERIFY(broker.start());
        Mqtt_client client;
        client.configure(config_for(broker.port));
        QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 5000);
        Subscriber sub(broker.port, "test/unit/status");
        QTRY_COMPARE(sub.last("test/unit/status"), QString("online"));
        // A default configuration has no broker; connected() is already false when configure
        // returns.
        client.configure(mqtt_config_t());
        QVERIFY(!client.connected());
        QTRY_COMPARE(sub.last("test/unit/status"), QString("offline"));
        // Longer than the first 1 s back-off, so a client that kept retrying would have published
        // online again by now.
        QTest::qWait(1500);
        QCOMPARE(sub.last("test/unit/status"), QString("offline"));
    }
};

QTEST_GUILESS_MAIN(tst_MqttClient)
#include "tst_mqtt_client.moc"

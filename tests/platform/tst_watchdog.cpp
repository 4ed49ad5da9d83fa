/*
 * Checks Watchdog and Led against files in a temporary directory. For each test, init makes a
 * fresh FIFO and opens its read end non-blocking. A Watchdog built on that path holds the write
 * end, so drain() gets every byte it wrote and writerOpen() tells whether it still holds the
 * device. The Led tests read back the brightness file that set() wrote.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "led.h"
#include "watchdog.h"

// The watchdog device is played by a FIFO: its reader sees every byte written.
class tst_Watchdog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString fifo;
    int reader = -1;

    // Reads until read() returns 0 (no writer, so end of file) or -1 (a writer but an empty pipe,
    // EAGAIN under O_NONBLOCK), so it returns everything written so far without blocking.
    QByteArray drain()
    {
        QByteArray out;
        char buf[64];
        ssize_t n;
        while ((n = ::read(reader, buf, sizeof buf)) > 0)
            out.append(buf, int(n));
        return out;
    }
    // Whether some process holds the write end: with no writer the read reports end of file.
    bool writerOpen()
    {
        char c;
        // With a writer and an empty pipe, the non-blocking one-byte read fails with EAGAIN; with
        // no writer it returns 0, which gives false.
        return ::read(reader, &c, 0) < 0 || (::read(reader, &c, 1) < 0 && errno == EAGAIN);
    }

private slots:
    void init()
    {
        // The directory lives as long as the test object, so the FIFO left by the previous test is
        // unlinked first; mkfifo fails on an existing name.
        fifo = dir.filePath(QStringLiteral("watchdog"));
        ::unlink(qPrintable(fifo));
        QCOMPARE(::mkfifo(qPrintable(fifo), 0600), 0);
        // A non-blocking read-only open of a FIFO returns at once without a writer, and while this
        // read end exists a writer's open of the path can succeed.
        reader = ::open(qPrintable(fifo), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
    }
    void cleanup() { ::close(reader); }

    void disabledNeverOpens()
    {
        Watchdog wd(0, fifo);
        QTest::qWait(1200);
        QVERIFY(!writerOpen());
        QCOMPARE(drain(), QByteArray());
    }

    void feedsOncePerSecondAndDisarms()
    {
        {
            Watchdog wd(1, fifo);
            QVERIFY(writerOpen());
            // 2500 ms spans two one-second feeds, each a single zero byte.
            QTest::qWait(2500);
            QCOMPARE(drain(), QByteArray(2, '\0'));
        }
        // Destruction at the end of the block writes "V" and closes the write end, so the pipe
        // then reports end of file.
        QCOMPARE(drain(), QByteArray("V"));
        QVERIFY(!writerOpen());
    }

    void stopTwiceWritesVOnce()
    {
        Watchdog wd(1, fifo);
        wd.stop();
        wd.stop();
        QCOMPARE(drain(), QByteArray("V"));
        QTest::qWait(1200); // no feeding after stop
        QCOMPARE(drain(), QByteArray());
    }

    void unopenableDevice_data()
    {
        QTest::addColumn<int>("enable");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        // With enable 0 the missing path is never opened, so no warning is expected; the other
        // rows expect the system's text for ENOENT and EISDIR.
        QTest::newRow("disabled, missing") << 0 << QStringLiteral("absent") << QString();
        QTest::newRow("missing") << 1 << QStringLiteral("absent") << QString(std::strerror(ENOENT));
        QTest::newRow("a directory") << 1 << QStringLiteral("dir") << QString(std::strerror(EISDIR));
    }

    // A watchdog asked for but not opened says so once, as a warning with the system's
    // reason; it is never reported as enabled, and stopping it writes nowhere.
    void unopenableDevice()
    {
        QFETCH(int, enable);
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("dir")));
        const QString path = dir.filePath(name);
        // The handler is a capture-less lambda converted to a QtMessageHandler, so it reaches the
        // local list only through this static pointer.
        static QStringList *messages;
        QStringList got;
        messages = &got;
        const QtMessageHandler old = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &, const QString &text) {
                messages->append((type == QtWarningMsg ? "warning: " : "other: ") + text);
            });
        {
            Watchdog wd(enable, path);
            wd.stop();
        }
        // Restored before got leaves scope, since the handler writes through messages into it.
        qInstallMessageHandler(old);
        QStringList expected;
        if (!reason.isEmpty())
            expected << QStringLiteral("warning: Failed to open watchdog \"%1\": %2").arg(path, reason);
        QCOMPARE(got, expected);
        QCOMPARE(drain(), QByteArray());
    }

    void led_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("on") << 1 << QByteArray("1\n");
        QTest::newRow("off") << 0 << QByteArray("0\n");
        QTest::newRow("negative") << -12 << QByteArray("-12\n");
    }
    void led()
    {
        QFETCH(int, value);
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("leds/LINK")));
        QFile file(dir.filePath(QStringLiteral("leds/LINK/brightness")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.close();
        // Expects decimal text and a newline in leds/LINK/brightness; a negative value keeps its
        // sign.
        Led(QStringLiteral("LINK"), dir.filePath(QStringLiteral("leds/"))).set(value);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QTEST(file.readAll(), "written");
    }

    void ledMissingIsSilent()
    {
        Led(QStringLiteral("NOPE"), dir.filePath(QStringLiteral("leds/"))).set(1);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("leds/NOPE/brightness"))));
    }
};

QTEST_GUILESS_MAIN(tst_Watchdog)
#include "tst_watchdog.moc"

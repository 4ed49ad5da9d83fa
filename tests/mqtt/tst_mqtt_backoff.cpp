/*
 * Checks MqttBackoff's wait schedule with explicit millisecond times, without an event loop.
 * failed(now) returns when the next attempt is due: waits start at 1 s, double with each
 * consecutive failure and stop at MAX_MS, 60 s, while accepted() starts the schedule over.
 * doubling feeds each returned time back as now, so the last difference is the last wait alone.
 */
#include <QtTest>

#include "mqtt-backoff.h"

class tst_MqttBackoff : public QObject
{
    Q_OBJECT

private slots:
    // Waits after consecutive failures, from a fresh start.
    void doubling_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<qint64>("wait_ms");
        QTest::newRow("first") << 1 << qint64(1000);
        QTest::newRow("second") << 2 << qint64(2000);
        QTest::newRow("third") << 3 << qint64(4000);
        QTest::newRow("sixth") << 6 << qint64(32000);
        QTest::newRow("seventh: capped") << 7 << qint64(60000);
        QTest::newRow("hundredth: still capped") << 100 << qint64(60000);
    }
    void doubling()
    {
        QFETCH(int, failures);
        QFETCH(qint64, wait_ms);
        MqttBackoff b;
        qint64 now = 5000;
        qint64 at = 0;
        for (int n = 0; n < failures; ++n) {
            at = b.failed(now);
            if (n + 1 < failures)
                now = at;
        }
        QCOMPARE(at - now, wait_ms);
    }

    void accepted_connection_resets()
    {
        MqttBackoff b;
        for (int n = 0; n < 10; ++n)
            b.failed(0);
        QCOMPARE(b.next_delay_ms(), MqttBackoff::MAX_MS);
        b.accepted();
        // After the reset the waits begin again at 1 s: 100 + 1000 = 1100, then 1100 + 2000 =
        // 3100.
        QCOMPARE(b.failed(100), qint64(1100));
        QCOMPARE(b.failed(1100), qint64(3100));
    }
};

QTEST_APPLESS_MAIN(tst_MqttBackoff)
#include "tst_mqtt_backoff.moc"

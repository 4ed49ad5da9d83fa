/*
 * Tests GpioRateLimit's window. request() passes at most BURST calls, and opened() is true only
 * for the call that starts the window. close() reports once whether a request was held back.
 */
#include <QtTest>

#include "gpio-rate-limit.h"

class tst_GpioRateLimit : public QObject
{
    Q_OBJECT

private slots:
    void burst_then_the_latest_at_the_window_end_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("sent");
        QTest::addColumn<bool>("owed");
        QTest::newRow("one") << 1 << 1 << false;
        QTest::newRow("exactly the burst") << GpioRateLimit::BURST << GpioRateLimit::BURST << false;
        // BURST + 1 is the smallest count that holds a request back, so close() owes one state.
        QTest::newRow("one more") << GpioRateLimit::BURST + 1 << GpioRateLimit::BURST << true;
        QTest::newRow("a flood") << 100000 << GpioRateLimit::BURST << true;
    }
    void burst_then_the_latest_at_the_window_end()
    {
        QFETCH(int, requests);
        QFETCH(int, sent);
        QFETCH(bool, owed);
        GpioRateLimit limit;
        int n = 0;
        int opened = 0;
        for (int k = 0; k < requests; ++k) {
            n += limit.request() ? 1 : 0;
            opened += limit.opened() ? 1 : 0;
        }
        QCOMPARE(n, sent);
        // However many requests arrive, only the first one opens the window.
        QCOMPARE(opened, 1);
        QCOMPARE(limit.close(), owed);
        QVERIFY(!limit.close()); // owed once
        // The next window starts afresh.
        QVERIFY(limit.request());
        QVERIFY(limit.opened());
    }
};

QTEST_GUILESS_MAIN(tst_GpioRateLimit)
#include "tst_gpio_rate_limit.moc"

/*
 * Tests Failsafe through its tick calls. Each call passes the mode, the link state and a time in
 * milliseconds. The tests expect the safe output pattern back only on the tick where it becomes
 * due.
 */
#include <QtTest>

#include "failsafe.h"

namespace {
// Eight output states that a due tick must return unchanged.
const QList<int> kPattern = { 1, 0, 1, 0, 0, 0, 0, 1 };
}

class tst_Failsafe : public QObject
{
    Q_OBJECT

private slots:
    // The pattern is due once the link has been down for the whole time-out, once per loss.
    void due_after_the_timeout_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<bool>("due");
        QTest::newRow("client mode") << 0 << 3 << true;
        QTest::newRow("server mode") << 1 << 3 << true;
        QTest::newRow("standalone never") << 2 << 3 << false;
        QTest::newRow("unknown mode never") << 7 << 3 << false;
        // A zero time-out switches the feature off, even in a mode that would otherwise trigger
        // it.
        QTest::newRow("feature off") << 0 << 0 << false;
    }
    void due_after_the_timeout()
    {
        QFETCH(int, mode);
        QFETCH(int, timeout);
        QFETCH(bool, due);
        Failsafe f;
        f.configure(timeout, kPattern);
        // The first down tick at 10000 starts the count. With a 3 s time-out the pattern is due at
        // 13000, not at 12999.
        QVERIFY(!f.tick(mode, 0, 10000));
        QVERIFY(!f.tick(mode, 0, 12999));
        const auto safe = f.tick(mode, 0, 13000);
        QCOMPARE(bool(safe), due);
        if (due) {
            QCOMPARE(*safe, kPattern);
            QCOMPARE(f.flag(), std::optional<int>(1));
            QVERIFY(!f.tick(mode, 0, 20000)); // once per loss
        }
    }

    void link_back_ends_the_safe_state_and_restarts_the_count()
    {
        Failsafe f;
        f.configure(2, kPattern);
        // Once configured but not yet due, the flag reads 0 rather than empty.
        QCOMPARE(f.flag(), std::optional<int>(0));
        f.tick(1, 0, 0);
        QVERIFY(f.tick(1, 0, 2000));
        // The link is back at 2500, so the down tick at 3000 restarts the count and the pattern is
        // due again only at 5000.
        QVERIFY(!f.tick(1, 1, 2500));
        QCOMPARE(f.flag(), std::optional<int>(0));
        QVERIFY(!f.tick(1, 0, 3000));
        QVERIFY(!f.tick(1, 0, 4999));
        QVERIFY(f.tick(1, 0, 5000));
    }

    void mode_change_and_switching_off_end_it()
    {
        Failsafe f;
        f.configure(1, kPattern);
        f.tick(0, 0, 0);
        QVERIFY(f.tick(0, 0, 1000));
        f.reset();
        QVERIFY(!f.active());
        QVERIFY(!f.tick(0, 0, 1500)); // the count starts again
        QVERIFY(f.tick(0, 0, 2500));
        // A zero time-out ends the safe state and leaves flag() empty instead of 0.
        f.configure(0, kPattern);
        QVERIFY(!f.active());
        QCOMPARE(f.flag(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(tst_Failsafe)
#include "tst_failsafe.moc"

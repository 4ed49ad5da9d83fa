/*
 * Checks Rs232Activity.flag(): it is 1 while the last bytes arrived less than ten seconds before
 * now, and 0 when none arrived or they are older.
 */
#include <QtTest>

#include "rs232-activity.h"

class tst_Rs232Activity : public QObject
{
    Q_OBJECT

private slots:
    void flag_data()
    {
        QTest::addColumn<qint64>("arrived"); // -1: never
        QTest::addColumn<qint64>("now");
        QTest::addColumn<int>("flag");
        QTest::newRow("never, at boot") << qint64(-1) << qint64(0) << 0;
        QTest::newRow("never, later") << qint64(-1) << qint64(100000) << 0;
        QTest::newRow("same second") << qint64(100) << qint64(100) << 1;
        QTest::newRow("nine seconds on") << qint64(100) << qint64(109) << 1;
        // 109 - 100 = 9 still counts, and 110 - 100 = 10 does not, so the window is open at ten
        // seconds.
        QTest::newRow("ten seconds on") << qint64(100) << qint64(110) << 0;
        // An arrival at second 0 must not be mistaken for no arrival.
        QTest::newRow("bytes at second 0 count") << qint64(0) << qint64(5) << 1;
    }
    void flag()
    {
        QFETCH(qint64, arrived);
        QFETCH(qint64, now);
        QFETCH(int, flag);
        Rs232Activity a;
        // A negative time means bytes_arrived() is never called.
        if (arrived >= 0)
            a.bytes_arrived(arrived);
        QCOMPARE(a.flag(now), flag);
    }
};

QTEST_GUILESS_MAIN(tst_Rs232Activity)
#include "tst_rs232_activity.moc"

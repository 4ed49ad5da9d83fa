#include <QtTest>

#include "web-key-guard.h"

class tst_WebKeyGuard : public QObject
{
    Q_OBJECT

private slots:
    // Wrong keys in a row from one address, each `gap_ms` after the previous refusal ended.
    void delays_data()
    {
        QTest::addColumn<qint64>("gap_ms");
        QTest::addColumn<QList<qint64>>("delays");
        QTest::newRow("in a row") << qint64(0)
                                  << QList<qint64>({ 0, 0, 0, 1000, 2000, 4000, 8000, 16000,
                                                     32000, 60000, 60000, 60000 });
        QTest::newRow("a minute apart")
            << qint64(60000)
            << QList<qint64>({ 0, 0, 0, 1000, 2000, 4000, 8000, 16000, 32000, 60000 });
        QTest::newRow("quiet in between")
            << WebKeyGuard::FORGET_MS << QList<qint64>({ 0, 0, 0, 0, 0 });
    }
    void delays()
    {
        QFETCH(qint64, gap_ms);
        QFETCH(QList<qint64>, delays);
        WebKeyGuard g;
        qint64 now = 5000;
        for (qint64 expected : delays) {
            const qint64 d = g.wrong_key("10.0.0.1", now);
            QCOMPARE(d, expected);
            now += d + gap_ms;
        }
    }

    // Twenty guesses in a row cannot be made within a minute.
    void twenty_guesses_take_a_minute()
    {
        WebKeyGuard g;
        qint64 total = 0;
        for (int n = 0; n < 20; ++n)
            total += g.wrong_key("10.0.0.1", total);
        QVERIFY(total >= 60000);
    }

    void addresses_are_apart()
    {
        WebKeyGuard g;
        for (int n = 0; n < WebKeyGuard::FREE_GUESSES; ++n)
            g.wrong_key("10.0.0.1", 0);
        QCOMPARE(g.wrong_key("10.0.0.1", 0), 1000);
        QCOMPARE(g.wrong_key("10.0.0.2", 0), 0);
        QCOMPARE(g.size(), 2);
    }

    // A crowd of guessers keeps the table at its bound; the quietest address goes first, the
    // one still guessing keeps its delay.
    void table_is_bounded()
    {
        WebKeyGuard g;
        for (int n = 0; n < WebKeyGuard::FREE_GUESSES; ++n)
            g.wrong_key("keep", 0);
        for (int n = 0; n < 1000; ++n)
            g.wrong_key(QString("10.1.%1.%2").arg(n / 250).arg(n % 250), 1 + n);
        g.wrong_key("keep", 2000);
        // Fills the table, then pushes out every quieter address, but not "keep".
        const int fill = WebKeyGuard::MAX_ADDRESSES - g.size();
        for (int n = 0; n < fill + 1000; ++n) {
            g.wrong_key(QString("10.2.%1.%2").arg(n / 250).arg(n % 250), 3000 + n);
            QVERIFY(g.size() <= WebKeyGuard::MAX_ADDRESSES);
        }
        QCOMPARE(g.size(), WebKeyGuard::MAX_ADDRESSES);
        QCOMPARE(g.wrong_key("keep", 9000), 2000);
        for (int n = 0; n < 3 * WebKeyGuard::MAX_ADDRESSES; ++n)
            g.wrong_key(QString("10.3.%1.%2").arg(n / 250).arg(n % 250), 10000 + n);
        QCOMPARE(g.size(), WebKeyGuard::MAX_ADDRESSES);
        // Pushed out once enough newer guessers came: it starts again.
        QCOMPARE(g.wrong_key("keep", 20000), 0);
    }

    // Forgotten addresses make room before any guesser still within its quiet period.
    void forgotten_make_room_first()
    {
        WebKeyGuard g;
        for (int n = 0; n < WebKeyGuard::MAX_ADDRESSES - 1; ++n)
            g.wrong_key(QString("old %1").arg(n), 0);
        const qint64 later = WebKeyGuard::FORGET_MS - 1000;
        for (int n = 0; n < WebKeyGuard::FREE_GUESSES; ++n)
            g.wrong_key("recent", later);
        g.wrong_key("new", WebKeyGuard::FORGET_MS + 1);
        QCOMPARE(g.size(), 2);
        QCOMPARE(g.wrong_key("recent", WebKeyGuard::FORGET_MS + 2), 1000);
    }
};

QTEST_GUILESS_MAIN(tst_WebKeyGuard)
#include "tst_web_key_guard.moc"

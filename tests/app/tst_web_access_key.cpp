/*
 * Checks WebAccessKey. An empty configured key leaves it open to every URL. Otherwise a URL is
 * admitted only when its key query parameter equals the configured key exactly, once
 * percent-decoded.
 */
#include <QtTest>

#include "web-access-key.h"

class tst_WebAccessKey : public QObject
{
    Q_OBJECT

private slots:
    void admits_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("open: anything") << "" << "ws://u:8080/" << true;
        QTest::newRow("open: any key") << "" << "ws://u:8080/?key=x" << true;
        QTest::newRow("right key") << "s3cret" << "ws://u:8080/?key=s3cret" << true;
        QTest::newRow("no key") << "s3cret" << "ws://u:8080/" << false;
        // The comparison is case-sensitive.
        QTest::newRow("wrong key") << "s3cret" << "ws://u:8080/?key=s3creT" << false;
        // Neither a prefix nor a longer value matches; the whole value must be equal.
        QTest::newRow("prefix") << "s3cret" << "ws://u:8080/?key=s3c" << false;
        QTest::newRow("longer") << "s3cret" << "ws://u:8080/?key=s3cret1" << false;
        // An empty value is refused once a key is set.
        QTest::newRow("empty value") << "s3cret" << "ws://u:8080/?key=" << false;
        // The key is found among other query parameters.
        QTest::newRow("other parameter") << "s3cret" << "ws://u:8080/?ws=a&key=s3cret" << true;
        // The value is percent-decoded before comparing, so an encoded space and ampersand match.
        QTest::newRow("percent-encoded") << "a b&c" << "ws://u:8080/?key=a%20b%26c" << true;
        QTest::newRow("utf-8") << QString::fromUtf8("cl\xc3\xa9") << "ws://u:8080/?key=cl%C3%A9" << true;
    }
    void admits()
    {
        QFETCH(QString, key);
        QFETCH(QString, url);
        QFETCH(bool, admitted);
        WebAccessKey k;
        k.set(key);
        // open() must report exactly whether the set key is empty.
        QCOMPARE(k.open(), key.isEmpty());
        QCOMPARE(k.admits(QUrl(url)), admitted);
    }
};

QTEST_GUILESS_MAIN(tst_WebAccessKey)
#include "tst_web_access_key.moc"

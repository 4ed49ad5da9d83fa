/*
 * Data-driven Qt tests for the MQTT configuration helpers. They cover parsing broker text into a
 * host and port whose default depends on TLS, picking a base topic from a configured value or a
 * MAC-derived default, turning MAC text into twelve lower-case hex digits, and reading a MAC from
 * a file. Each _data slot adds rows that its matching slot fetches with QFETCH and checks.
 * read_mac writes a temporary file, so no real network interface is involved.
 */
#include <QtTest>

#include <QTemporaryDir>

#include "mqtt-config.h"

class tst_MqttConfig : public QObject
{
    Q_OBJECT

private slots:
    // host and port "" / 0: not a broker setting.
    void broker_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        // Without a port, the expected port is 1883 for plain connections and 8883 with TLS. An
        // explicit port overrides both, as the next rows show.
        QTest::newRow("name") << "broker.lan" << false << "broker.lan" << 1883;
        QTest::newRow("name, TLS") << "broker.lan" << true << "broker.lan" << 8883;
        QTest::newRow("name and port") << "broker:1884" << false << "broker" << 1884;
        QTest::newRow("port wins over TLS default") << "broker:1884" << true << "broker" << 1884;
        QTest::newRow("address") << "192.168.0.10" << false << "192.168.0.10" << 1883;
        // The accepted port range is 1 to 65535: 65535 here and 1 below pass, while 0 and 65536
        // fail.
        QTest::newRow("address and port") << "10.0.0.1:65535" << false << "10.0.0.1" << 65535;
        QTest::newRow("blanks around") << "  mqtt.example.org:1 " << false << "mqtt.example.org" << 1;
        QTest::newRow("underscore and dash") << "my_broker-1" << false << "my_broker-1" << 1883;
        QTest::newRow("empty") << "" << false << "" << 0;
        QTest::newRow("port 0") << "broker:0" << false << "" << 0;
        QTest::newRow("port 65536") << "broker:65536" << false << "" << 0;
        QTest::newRow("port empty") << "broker:" << false << "" << 0;
        QTest::newRow("port not a number") << "broker:x1" << false << "" << 0;
        // "+1" is rejected, so the port must be plain digits with no sign.
        QTest::newRow("port signed") << "broker:+1" << false << "" << 0;
        QTest::newRow("two colons") << "broker:1:2" << false << "" << 0;
        QTest::newRow("IPv6") << "::1" << false << "" << 0;
        QTest::newRow("address out of range") << "300.1.1.1" << false << "" << 0;
        QTest::newRow("three numbers") << "1.2.3" << false << "" << 0;
        QTest::newRow("blank inside") << "bro ker" << false << "" << 0;
        QTest::newRow("empty label") << "broker..lan" << false << "" << 0;
        QTest::newRow("trailing dash") << "broker-.lan" << false << "" << 0;
        QTest::newRow("scheme") << "mqtt://broker" << false << "" << 0;
    }
    void broker()
    {
        QFETCH(QString, text);
        QFETCH(bool, tls);
        QFETCH(QString, host);
        QFETCH(int, port);
        const auto b = mqtt_parse_broker(text, tls);
        // The parser's result converts to true exactly when the row expects a host, so an empty
        // host column means the text must be rejected.
        QCOMPARE(bool(b), !host.isEmpty());
        if (b) {
            QCOMPARE(b->host, host);
            // int() makes the comparison match the int column, whatever integer type the port
            // field has.
            QCOMPARE(int(b->port), port);
        }
    }

    void base_topic_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("base");
        // An empty setting falls back to "tolvane/" plus the twelve-digit MAC passed in.
        QTest::newRow("default") << "" << "tolvane/001a2b3c4d5e";
        QTest::newRow("configured") << "site/unit-1" << "site/unit-1";
        // One trailing slash is dropped rather than causing a fallback.
        QTest::newRow("trailing slash") << "site/unit-1/" << "site/unit-1";
        // Each row below gives an unusable topic: a wildcard, a "$" prefix, nothing left after the
        // slash, or 600 characters. In every case the default is returned and no error is raised.
        QTest::newRow("wildcard +") << "site/+" << "tolvane/001a2b3c4d5e";
        QTest::newRow("wildcard #") << "site/#" << "tolvane/001a2b3c4d5e";
        QTest::newRow("broker's own") << "$SYS/x" << "tolvane/001a2b3c4d5e";
        QTest::newRow("only a slash") << "/" << "tolvane/001a2b3c4d5e";
        QTest::newRow("too long") << QString(600, 'a') << "tolvane/001a2b3c4d5e";
    }
    void base_topic()
    {
        QFETCH(QString, configured);
        QFETCH(QString, base);
        QCOMPARE(mqtt_base_topic(configured, "001a2b3c4d5e"), base);
    }

    void mac_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("hex");
        // The trailing newline of a file read is tolerated. Colons are removed and letters are
        // lower-cased, as the next row shows.
        QTest::newRow("sysfs") << QByteArray("00:1a:2b:3c:4d:5e\n") << "001a2b3c4d5e";
        QTest::newRow("upper case") << QByteArray("00:1A:2B:3C:4D:5E") << "001a2b3c4d5e";
        // Any malformed input gives an empty string.
        QTest::newRow("short") << QByteArray("00:1a:2b:3c:4d") << "";
        QTest::newRow("dashes") << QByteArray("00-1a-2b-3c-4d-5e") << "";
        QTest::newRow("empty") << QByteArray() << "";
    }
    void mac()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, hex);
        QCOMPARE(mqtt_mac_hex(text), hex);
    }

    void read_mac()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("address");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("02:00:00:aa:bb:cc\n");
        f.close();
        QCOMPARE(mqtt_read_mac(path), QString("020000aabbcc"));
        // A missing file gives twelve zeros, unlike mqtt_mac_hex, which gives an empty string on
        // bad input.
        QCOMPARE(mqtt_read_mac(dir.filePath("missing")), QString("000000000000"));
    }
};

// APPLESS: these helpers need no QCoreApplication or event loop.
QTEST_APPLESS_MAIN(tst_MqttConfig)
#include "tst_mqtt_config.moc"

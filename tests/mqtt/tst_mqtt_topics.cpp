/*
 * Qt tests for MqttTopics, which turns an mqtt_state_t snapshot into MQTT messages under a base
 * topic, parses incoming output commands and can add Home Assistant discovery configs. all() emits
 * every topic and also sets the baseline that changed() compares against, so tests call all()
 * first and then change the state. changed() emits only the topics that differ, plus /state, and a
 * second call with the same state yields nothing. The helpers in the anonymous namespace build an
 * eight-input, eight-output state, flatten message lists into topic-to-payload maps, and parse
 * payloads as JSON objects.
 */
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "mqtt-topics.h"

// Registers the result enum so it can be a QTest column and be fetched with QFETCH.
Q_DECLARE_METATYPE(MqttCommandResult)

namespace {

const QString kBase = QStringLiteral("tolvane/001a2b3c4d5e");
const QString kMac = QStringLiteral("001a2b3c4d5e");

// Sets all eight inputs and outputs to 0 and names them "GPI n" and "GPO n". link, rs232_link,
// mode and failsafe keep their mqtt_state_t defaults; failsafe is left unset, which
// all_after_connect relies on.
mqtt_state_t base_state()
{
    mqtt_state_t s;
    s.gpi = { 0, 0, 0, 0, 0, 0, 0, 0 };
    s.gpo = { 0, 0, 0, 0, 0, 0, 0, 0 };
    for (int n = 1; n <= 8; ++n) {
        s.gpi_names.append(QStringLiteral("GPI %1").arg(n));
        s.gpo_names.append(QStringLiteral("GPO %1").arg(n));
    }
    return s;
}

// A later message on the same topic replaces an earlier one, so duplicates would be hidden here.
// Tests that care also check the list size.
QMap<QString, QByteArray> as_map(const QList<MqttMessage> &list)
{
    QMap<QString, QByteArray> m;
    for (const MqttMessage &msg : list)
        m.insert(msg.topic, msg.payload);
    return m;
}

// On bad input it warns and returns an empty object, so the following value checks fail instead of
// crashing.
QJsonObject json(const QByteArray &payload)
{
    QJsonParseError error;
    const QJsonDocument d = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !d.isObject())
        qWarning() << "not a JSON object:" << payload;
    return d.object();
}

} // namespace

class tst_MqttTopics : public QObject
{
    Q_OBJECT

private slots:
    void all_after_connect()
    {
        MqttTopics topics(kBase, kMac, false);
        mqtt_state_t s = base_state();
        s.gpi[2] = 1;
        s.gpo[7] = 1;
        s.link = 1;
        const QList<MqttMessage> all = topics.all(s);
        const QMap<QString, QByteArray> m = as_map(all);
        // The count is 8 inputs + 8 outputs + the two link topics + /state + /status = 20. There
        // is no /failsafe topic because failsafe is unset.
        QCOMPARE(all.size(), 8 + 8 + 2 + 1 + 1);
        // gpi[2] appears as input 3, because topic numbers are 1-based.
        QCOMPARE(m.value(kBase + "/input/3"), QByteArray("1"));
        QCOMPARE(m.value(kBase + "/input/1"), QByteArray("0"));
        QCOMPARE(m.value(kBase + "/output/8"), QByteArray("1"));
        QCOMPARE(m.value(kBase + "/link"), QByteArray("1"));
        QCOMPARE(m.value(kBase + "/rs232_link"), QByteArray("0"));
        QVERIFY(!m.contains(kBase + "/failsafe"));
        // /status "online" comes last, after every state topic.
        QCOMPARE(all.last(), (MqttMessage { kBase + "/status", "online" }));
        // A second connect publishes everything again.
        QCOMPARE(topics.all(s), all);
    }

    // One change of state; "published": the topics (under the base) and payloads that go
    // out, nothing else.
    void changed_data()
    {
        QTest::addColumn<int>("what");
        QTest::addColumn<QStringList>("published");
        // The "what" codes match the switch in changed(). A value of 0 changes nothing, so nothing
        // is sent, not even /state.
        QTest::newRow("nothing") << 0 << QStringList {};
        QTest::newRow("input 1 on") << 1 << QStringList { "/input/1=1", "/state" };
        // Any nonzero output value is published as "1"; 5 here shows it.
        QTest::newRow("output 8 to 5 publishes 1") << 2 << QStringList { "/output/8=1", "/state" };
        QTest::newRow("link") << 3 << QStringList { "/link=1", "/state" };
        QTest::newRow("rs232") << 4 << QStringList { "/rs232_link=1", "/state" };
        // mode and names have no topic of their own, so only /state changes.
        QTest::newRow("mode: only the state") << 5 << QStringList { "/state" };
        QTest::newRow("a name: only the state") << 6 << QStringList { "/state" };
        // failsafe going from unset to 0 creates the /failsafe topic with payload "0".
        QTest::newRow("failsafe feature on") << 7 << QStringList { "/failsafe=0", "/state" };
        QTest::newRow("input 1 to 7, same as 1") << 8 << QStringList { "/input/1=1", "/state" };
    }
    void changed()
    {
        QFETCH(int, what);
        QFETCH(QStringList, published);
        MqttTopics topics(kBase, kMac, false);
        mqtt_state_t s = base_state();
        // all() sets the published baseline; without it changed() would report every topic.
        topics.all(s);
        switch (what) {
        case 1: s.gpi[0] = 1; break;
        case 2: s.gpo[7] = 5; break;
        case 3: s.link = 1; break;
        case 4: s.rs232_link = 1; break;
        case 5: s.mode = 0; break;
        case 6: s.gpi_names[3] = "door"; break;
        case 7: s.failsafe = 0; break;
        case 8: s.gpi[0] = 7; break;
        }
        QStringList got;
        for (const MqttMessage &m : topics.changed(s)) {
            QVERIFY(m.topic.startsWith(kBase));
            const QString t = m.topic.mid(kBase.size());
            // Only the presence of /state is recorded, not its JSON. Other topics appear as
            // "topic=payload". The list compare is ordered, so single topics must come before
            // /state.
            got << (t == "/state" ? t : t + "=" + QString::fromLatin1(m.payload));
        }
        QCOMPARE(got, published);
        // Published once: the same state again gives nothing.
        QVERIFY(topics.changed(s).isEmpty());
    }

    void failsafe_switched_off_removes_its_topic()
    {
        MqttTopics topics(kBase, kMac, false);
        mqtt_state_t s = base_state();
        s.failsafe = 3;
        // A nonzero failsafe value of 3 is published as "1".
        QCOMPARE(as_map(topics.all(s)).value(kBase + "/failsafe"), QByteArray("1"));
        s.failsafe.reset();
        const QMap<QString, QByteArray> m = as_map(topics.changed(s));
        QVERIFY(m.contains(kBase + "/failsafe"));
        // Unsetting failsafe sends a message with an empty payload on its topic rather than no
        // message, and /state loses the key.
        QCOMPARE(m.value(kBase + "/failsafe"), QByteArray());
        QVERIFY(!json(m.value(kBase + "/state")).contains("failsafe"));
        QVERIFY(topics.changed(s).isEmpty());
    }

    void state_json_data()
    {
        QTest::addColumn<bool>("failsafe_on");
        QTest::addColumn<int>("failsafe");
        QTest::newRow("feature off") << false << 0;
        QTest::newRow("failsafe 0") << true << 0;
        QTest::newRow("failsafe active") << true << 2;
    }
    void state_json()
    {
        QFETCH(bool, failsafe_on);
        QFETCH(int, failsafe);
        MqttTopics topics(kBase, kMac, false);
        mqtt_state_t s = base_state();
        // The 9 in the last input is reported as 1 in the arrays.
        s.gpi = { 1, 0, 1, 0, 0, 0, 0, 9 };
        s.gpo = { 0, 1 }; // short: the rest reads as 0
        s.link = 1;
        s.rs232_link = 1;
        s.mode = 1;
        // Only one output name is given, so the seven missing names read as "".
        s.gpo_names = { "pump" };
        if (failsafe_on)
            s.failsafe = failsafe;
        const QJsonObject o = json(topics.state_json(s));
        // Both arrays have eight entries however long the source lists are: the short gpo list is
        // padded with 0.
        QCOMPARE(o.value("inputs").toArray(), (QJsonArray { 1, 0, 1, 0, 0, 0, 0, 1 }));
        QCOMPARE(o.value("outputs").toArray(), (QJsonArray { 0, 1, 0, 0, 0, 0, 0, 0 }));
        QCOMPARE(o.value("link").toInt(-1), 1);
        QCOMPARE(o.value("rs232_link").toInt(-1), 1);
        QCOMPARE(o.value("mode").toInt(-1), 1);
        const QJsonObject names = o.value("names").toObject();
        QCOMPARE(names.value("inputs").toArray().size(), 8);
        QCOMPARE(names.value("inputs").toArray().at(4).toString(), QString("GPI 5"));
        QCOMPARE(names.value("outputs").toArray(),
                 (QJsonArray { "pump", "", "", "", "", "", "", "" }));
        QCOMPARE(o.contains("failsafe"), failsafe_on);
        if (failsafe_on)
            QCOMPARE(o.value("failsafe").toInt(-1), failsafe ? 1 : 0);
        // Six keys are always present (inputs, outputs, link, rs232_link, mode, names); failsafe
        // adds a seventh when it is set.
        QCOMPARE(o.size(), failsafe_on ? 7 : 6);
    }

    void command_data()
    {
        QTest::addColumn<QByteArray>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("mode");
        QTest::addColumn<MqttCommandResult>("result");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("value");
        // Command topics take the form base + "/output/N/set".
        const QByteArray out = kBase.toUtf8() + "/output/";
        using R = MqttCommandResult;
        // index is 0-based (output 3 gives 2). Only the exact payloads "ON", "OFF", "1" and "0"
        // are accepted, with no change of case and no trailing newline.
        QTest::newRow("ON") << out + "3/set" << QByteArray("ON") << 2 << R::Accepted << 2 << 1;
        QTest::newRow("OFF") << out + "3/set" << QByteArray("OFF") << 2 << R::Accepted << 2 << 0;
        QTest::newRow("1") << out + "1/set" << QByteArray("1") << 2 << R::Accepted << 0 << 1;
        QTest::newRow("0 output 8") << out + "8/set" << QByteArray("0") << 2 << R::Accepted << 7 << 0;
        // Only mode 2 accepts commands; modes 0, 1 and 7 all give NotStandalone.
        QTest::newRow("server mode") << out + "3/set" << QByteArray("ON") << 1 << R::NotStandalone << -1 << 0;
        QTest::newRow("client mode") << out + "3/set" << QByteArray("1") << 0 << R::NotStandalone << -1 << 0;
        QTest::newRow("mode 7") << out + "3/set" << QByteArray("1") << 7 << R::NotStandalone << -1 << 0;
        QTest::newRow("on lower case") << out + "3/set" << QByteArray("on") << 2 << R::BadPayload << -1 << 0;
        QTest::newRow("2") << out + "3/set" << QByteArray("2") << 2 << R::BadPayload << -1 << 0;
        QTest::newRow("ON with newline") << out + "3/set" << QByteArray("ON\n") << 2 << R::BadPayload << -1 << 0;
        QTest::newRow("empty payload") << out + "3/set" << QByteArray() << 2 << R::BadPayload << -1 << 0;
        // N must be 1 to 8 written as a single digit, so "03", an empty N and a literal "+" are
        // BadOutput.
        QTest::newRow("output 0") << out + "0/set" << QByteArray("1") << 2 << R::BadOutput << -1 << 0;
        QTest::newRow("output 9") << out + "9/set" << QByteArray("1") << 2 << R::BadOutput << -1 << 0;
        QTest::newRow("output 03") << out + "03/set" << QByteArray("1") << 2 << R::BadOutput << -1 << 0;
        QTest::newRow("output empty") << out + "/set" << QByteArray("1") << 2 << R::BadOutput << -1 << 0;
        QTest::newRow("output +") << out + "+/set" << QByteArray("1") << 2 << R::BadOutput << -1 << 0;
        // Topics that are not an output command of this base are NotCommand: a topic missing /set,
        // another unit's base, or an input topic.
        QTest::newRow("our own state") << out + "3" << QByteArray("1") << 2 << R::NotCommand << -1 << 0;
        QTest::newRow("another unit") << QByteArray("tolvane/ffffffffffff/output/3/set") << QByteArray("1") << 2 << R::NotCommand << -1 << 0;
        QTest::newRow("input") << kBase.toUtf8() + "/input/3/set" << QByteArray("1") << 2 << R::NotCommand << -1 << 0;
        // In "/output/set" the prefix "…/output/" and suffix "/set" share a slash. That must not
        // be read as an empty output number, which would give BadOutput.
        QTest::newRow("prefix and suffix overlap") << kBase.toUtf8() + "/output/set" << QByteArray("1") << 2 << R::NotCommand << -1 << 0;
        QTest::newRow("empty topic") << QByteArray() << QByteArray("1") << 2 << R::NotCommand << -1 << 0;
    }
    void command()
    {
        QFETCH(QByteArray, topic);
        QFETCH(QByteArray, payload);
        QFETCH(int, mode);
        QFETCH(MqttCommandResult, result);
        QFETCH(int, index);
        QFETCH(int, value);
        const MqttTopics topics(kBase, kMac, false);
        const mqtt_command_t c = topics.command(topic, payload, mode);
        QCOMPARE(c.result, result);
        // index and value are only meaningful for Accepted.
        if (result == MqttCommandResult::Accepted) {
            QCOMPARE(c.index, index);
            QCOMPARE(c.value, value);
        }
        // Every result, Accepted included, has a non-empty reason text.
        QVERIFY(!MqttTopics::reason(c.result).isEmpty());
    }

    void command_filter()
    {
        const MqttTopics topics(kBase, kMac, false);
        // The subscription uses the single-level wildcard, so any N arrives and command() then
        // checks it.
        QCOMPARE(topics.command_filter(), kBase + "/output/+/set");
        QCOMPARE(topics.status_topic(), kBase + "/status");
    }

    void discovery_off_publishes_none()
    {
        MqttTopics topics(kBase, kMac, false);
        // The third constructor argument, false, turns discovery off.
        for (const MqttMessage &m : topics.all(base_state()))
            QVERIFY(!m.topic.startsWith("homeassistant/"));
    }

    // The fields Home Assistant's MQTT binary_sensor and switch document, for each entity.
    void discovery_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("state_topic");
        QTest::addColumn<QString>("command_topic");
        // %1 is the Home Assistant component and %2 the object id. The node id is "tolvane_" plus
        // the MAC.
        const QString node = "homeassistant/%1/tolvane_001a2b3c4d5e/%2/config";
        QTest::newRow("input 1") << node.arg("binary_sensor", "input_1") << "GPI 1" << kBase + "/input/1" << QString();
        // A name made only of blanks (set in discovery()) falls back to "Input 8".
        QTest::newRow("input 8 unnamed") << node.arg("binary_sensor", "input_8") << "Input 8" << kBase + "/input/8" << QString();
        QTest::newRow("output 3") << node.arg("switch", "output_3") << "GPO 3" << kBase + "/output/3" << kBase + "/output/3/set";
        QTest::newRow("output 8") << node.arg("switch", "output_8") << "GPO 8" << kBase + "/output/8" << kBase + "/output/8/set";
        QTest::newRow("link") << node.arg("binary_sensor", "link") << "Link" << kBase + "/link" << QString();
    }
    void discovery()
    {
        QFETCH(QString, topic);
        QFETCH(QString, name);
        QFETCH(QString, state_topic);
        QFETCH(QString, command_topic);
        MqttTopics topics(kBase, kMac, true);
        mqtt_state_t s = base_state();
        s.gpi_names[7] = "  ";
        const QList<MqttMessage> all = topics.all(s);
        const QMap<QString, QByteArray> m = as_map(all);
        // The total is 17 discovery configs (8 inputs, 8 outputs, link) added to the 20 normal
        // messages.
        QCOMPARE(all.size(), 17 + 20);
        QVERIFY(m.contains(topic));
        const QJsonObject o = json(m.value(topic));
        QCOMPARE(o.value("name").toString(), name);
        // The fourth path segment is the object id, and the unique_id is the node id, "_" and that
        // object id.
        const QString object = topic.section('/', 3, 3);
        QCOMPARE(o.value("unique_id").toString(), "tolvane_001a2b3c4d5e_" + object);
        QCOMPARE(o.value("state_topic").toString(), state_topic);
        QCOMPARE(o.value("payload_on").toString(), QString("1"));
        QCOMPARE(o.value("payload_off").toString(), QString("0"));
        QCOMPARE(o.value("availability_topic").toString(), kBase + "/status");
        QCOMPARE(o.value("payload_available").toString(), QString("online"));
        QCOMPARE(o.value("payload_not_available").toString(), QString("offline"));
        QCOMPARE(o.value("command_topic").toString(), command_topic);
        const QJsonObject device = o.value("device").toObject();
        QCOMPARE(device.value("identifiers").toArray(), QJsonArray { "tolvane_001a2b3c4d5e" });
        QCOMPARE(device.value("connections").toArray(),
                 (QJsonArray { QJsonArray { "mac", "00:1a:2b:3c:4d:5e" } }));
        QVERIFY(!device.value("name").toString().isEmpty());
        // Each command topic is one the unit obeys.
        if (!command_topic.isEmpty()) {
            // Each advertised command topic must be accepted in mode 2.
            QCOMPARE(topics.command(command_topic.toUtf8(), "1", 2).result,
                     MqttCommandResult::Accepted);
        }
    }

    void discovery_republished_when_a_name_changes()
    {
        MqttTopics topics(kBase, kMac, true);
        mqtt_state_t s = base_state();
        topics.all(s);
        s.gpo_names[1] = "pump";
        const QMap<QString, QByteArray> m = as_map(topics.changed(s));
        const QString config = "homeassistant/switch/tolvane_001a2b3c4d5e/output_2/config";
        // Renaming output 2 republishes only its config and /state. Its value topic is not sent
        // because the value is unchanged. QMap keys are sorted, so "homeassistant/…" comes before
        // the base.
        QCOMPARE(m.keys(), (QList<QString> { config, kBase + "/state" }));
        QCOMPARE(json(m.value(config)).value("name").toString(), QString("pump"));
    }
};

QTEST_APPLESS_MAIN(tst_MqttTopics)
#include "tst_mqtt_topics.moc"

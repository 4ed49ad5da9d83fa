/*
 * Turns an mqtt_state_t into the retained publications the unit sends, and reads incoming output
 * commands. messages() builds the full list from the state alone. all() and changed() pass that
 * list through take(), which compares it with the published map of last payloads, adds an empty
 * payload for each topic that has vanished, and then records the new payloads. command() does not
 * touch that map: it checks the topic shape, the output number, the payload and the mode in that
 * order, and the first check that fails decides the result.
 */
#include "mqtt-topics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "vgpi-constants.h"

namespace {

// Discovery topics start with this prefix instead of base_topic.
const char DISCOVERY_PREFIX[] = "homeassistant";

// QList::value gives 0 past the end, so a short list reads as off, and any nonzero value counts as
// on.
int state_at(const QList<int> &states, int n)
{
    return states.value(n) != 0 ? 1 : 0;
}

// Payload for a flag topic. For example, rs232_link = 37 gives "1".
QByteArray flag(int v)
{
    return v != 0 ? QByteArrayLiteral("1") : QByteArrayLiteral("0");
}

// Always GPIO_CHANNELS entries: a short list is padded with 0 and entries past the channel count
// are dropped.
QJsonArray states_json(const QList<int> &states)
{
    QJsonArray a;
    for (int n = 0; n < GPIO_CHANNELS; ++n)
        a.append(state_at(states, n));
    return a;
}

// Same length rule as states_json. Missing names become empty strings.
QJsonArray names_json(const QList<QString> &names)
{
    QJsonArray a;
    for (int n = 0; n < GPIO_CHANNELS; ++n)
        a.append(names.value(n));
    return a;
}

// A name for Home Assistant: the one from config.conf, or "Input 3" where it is empty.
QString entity_name(const QList<QString> &names, int n, const char *kind)
{
    // The name is trimmed first, so a name of only blanks also falls back. n counts from 0, while
    // the shown number counts from 1.
    const QString name = names.value(n).trimmed();
    return name.isEmpty() ? QStringLiteral("%1 %2").arg(QLatin1String(kind)).arg(n + 1) : name;
}

} // namespace

// published starts empty, so the first all() or changed() returns every message.
MqttTopics::MqttTopics(QString base, QString mac, bool discovery)
    : base_topic(std::move(base)), mac(std::move(mac)), discovery(discovery)
{
}

QString MqttTopics::status_topic() const
{
    return base_topic + QStringLiteral("/status");
}

// The + wildcard matches exactly one level, so "output/3/x/set" is not delivered. command() still
// checks the number itself.
QString MqttTopics::command_filter() const
{
    return base_topic + QStringLiteral("/output/+/set");
}

// Const and independent of published, so the same state always gives the same topics and payloads,
// and take() can compare them topic by topic.
QList<MqttMessage> MqttTopics::messages(const mqtt_state_t &state) const
{
    QList<MqttMessage> out;
    if (discovery)
        out += discovery_configs(state);
    for (int n = 0; n < GPIO_CHANNELS; ++n)
        out.append({ base_topic + QStringLiteral("/input/%1").arg(n + 1), flag(state_at(state.gpi, n)) });
    for (int n = 0; n < GPIO_CHANNELS; ++n)
        out.append({ base_topic + QStringLiteral("/output/%1").arg(n + 1), flag(state_at(state.gpo, n)) });
    out.append({ base_topic + QStringLiteral("/link"), flag(state.link) });
    out.append({ base_topic + QStringLiteral("/rs232_link"), flag(state.rs232_link) });
    // Once failsafe is reset, the topic is missing from this list, and take() sends an empty
    // payload that clears the retained message.
    if (state.failsafe)
        out.append({ base_topic + QStringLiteral("/failsafe"), flag(*state.failsafe) });
    out.append({ base_topic + QStringLiteral("/state"), state_json(state) });
    out.append({ status_topic(), online() });
    return out;
}

QList<MqttMessage> MqttTopics::all(const mqtt_state_t &state)
{
    // Every message is returned even if its payload is unchanged. published is still updated, and
    // vanished topics still get removals.
    return take(messages(state), true);
}

QList<MqttMessage> MqttTopics::changed(const mqtt_state_t &state)
{
    return take(messages(state), false);
}

// Works in three passes. The first picks messages whose topic is new or whose payload differs (or
// every message when everything is set). The second returns an empty payload for each remembered
// topic that is absent now, and forgets it. The third records every current payload. For example,
// if failsafe was 1 and becomes absent, only the failsafe removal and any changed topics come
// back.
QList<MqttMessage> MqttTopics::take(const QList<MqttMessage> &now, bool everything)
{
    QList<MqttMessage> out;
    QSet<QString> current;
    for (const MqttMessage &m : now) {
        current.insert(m.topic);
        const auto last = published.constFind(m.topic);
        if (everything || last == published.constEnd() || *last != m.payload)
            out.append(m);
    }
    // Removals are appended after the current publications, so they come last in the returned
    // list.
    for (auto it = published.begin(); it != published.end();) {
        if (!current.contains(it.key())) {
            out.append({ it.key(), QByteArray() });
            it = published.erase(it);
        } else {
            ++it;
        }
    }
    // Recording happens only after the first pass, so its comparisons always see the previous
    // call's payloads.
    for (const MqttMessage &m : now)
        published.insert(m.topic, m.payload);
    return out;
}

// link and rs232_link are collapsed to 0 or 1, but mode goes out exactly as stored. The names sit
// in a nested object with the same fixed-length arrays.
QByteArray MqttTopics::state_json(const mqtt_state_t &state) const
{
    QJsonObject o;
    o.insert(QStringLiteral("inputs"), states_json(state.gpi));
    o.insert(QStringLiteral("outputs"), states_json(state.gpo));
    o.insert(QStringLiteral("link"), state.link != 0 ? 1 : 0);
    o.insert(QStringLiteral("rs232_link"), state.rs232_link != 0 ? 1 : 0);
    o.insert(QStringLiteral("mode"), state.mode);
    QJsonObject names;
    names.insert(QStringLiteral("inputs"), names_json(state.gpi_names));
    names.insert(QStringLiteral("outputs"), names_json(state.gpo_names));
    o.insert(QStringLiteral("names"), names);
    // While the feature is off the key is left out entirely, not set to null.
    if (state.failsafe)
        o.insert(QStringLiteral("failsafe"), *state.failsafe != 0 ? 1 : 0);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QList<MqttMessage> MqttTopics::discovery_configs(const mqtt_state_t &state) const
{
    QList<MqttMessage> out;
    // Depends only on mac. discovery_config() builds the same string for unique_id and
    // identifiers.
    const QString node = QStringLiteral("tolvane_") + mac;
    // For example, "switch" and "output_2" give
    // "homeassistant/switch/tolvane_<mac>/output_2/config".
    auto topic = [&](const char *component, const QString &object) {
        return QStringLiteral("%1/%2/%3/%4/config")
                .arg(QLatin1String(DISCOVERY_PREFIX), QLatin1String(component), node, object);
    };
    // Inputs are announced without a command topic. The outputs below are switches that get one.
    for (int n = 0; n < GPIO_CHANNELS; ++n) {
        const QString object = QStringLiteral("input_%1").arg(n + 1);
        out.append({ topic("binary_sensor", object),
                     discovery_config(QStringLiteral("binary_sensor"), object,
                                      entity_name(state.gpi_names, n, "Input"),
                                      base_topic + QStringLiteral("/input/%1").arg(n + 1), false) });
    }
    for (int n = 0; n < GPIO_CHANNELS; ++n) {
        const QString object = QStringLiteral("output_%1").arg(n + 1);
        out.append({ topic("switch", object),
                     discovery_config(QStringLiteral("switch"), object,
                                      entity_name(state.gpo_names, n, "Output"),
                                      base_topic + QStringLiteral("/output/%1").arg(n + 1), true) });
    }
    // Only link is announced in addition to the channels. rs232_link and failsafe are published
    // but have no discovery entity.
    out.append({ topic("binary_sensor", QStringLiteral("link")),
                 discovery_config(QStringLiteral("binary_sensor"), QStringLiteral("link"),
                                  QStringLiteral("Link"), base_topic + QStringLiteral("/link"),
                                  false) });
    return out;
}

QByteArray MqttTopics::discovery_config(const QString &component, const QString &object,
                                        const QString &name, const QString &state_topic,
                                        bool command) const
{
    const QString node = QStringLiteral("tolvane_") + mac;
    QJsonObject o;
    o.insert(QStringLiteral("name"), name);
    // Built from object rather than name, so renaming a channel in config.conf keeps the same
    // unique_id.
    o.insert(QStringLiteral("unique_id"), node + QLatin1Char('_') + object);
    o.insert(QStringLiteral("state_topic"), state_topic);
    o.insert(QStringLiteral("payload_on"), QStringLiteral("1"));
    o.insert(QStringLiteral("payload_off"), QStringLiteral("0"));
    // For outputs, state_topic plus "/set" is exactly what command_filter() subscribes to and
    // command() accepts.
    if (command) {
        o.insert(QStringLiteral("command_topic"), state_topic + QStringLiteral("/set"));
        o.insert(QStringLiteral("qos"), 1);
    }
    if (component == QLatin1String("binary_sensor") && object == QLatin1String("link"))
        o.insert(QStringLiteral("device_class"), QStringLiteral("connectivity"));
    // Availability uses the same online() and offline() payloads that messages() publishes on the
    // status topic.
    o.insert(QStringLiteral("availability_topic"), status_topic());
    o.insert(QStringLiteral("payload_available"), QString::fromLatin1(online()));
    o.insert(QStringLiteral("payload_not_available"), QString::fromLatin1(offline()));

    // Splits mac into pairs joined by colons. For example, "001122334455" gives
    // "00:11:22:33:44:55". An odd-length mac ends in a single digit.
    QString colons;
    for (int i = 0; i < mac.size(); i += 2)
        colons += (i ? QStringLiteral(":") : QString()) + mac.mid(i, 2);
    QJsonObject device;
    device.insert(QStringLiteral("identifiers"), QJsonArray { node });
    device.insert(QStringLiteral("connections"),
                  QJsonArray { QJsonArray { QStringLiteral("mac"), colons } });
    device.insert(QStringLiteral("name"), QStringLiteral("tolvane ") + mac);
    device.insert(QStringLiteral("model"), QStringLiteral("tolvane"));
    o.insert(QStringLiteral("device"), device);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The checks run in a fixed order, so output 9 in client mode reports BadOutput, not
// NotStandalone.
mqtt_command_t MqttTopics::command(const QByteArray &topic, const QByteArray &payload,
                                   int mode) const
{
    mqtt_command_t c;
    const QByteArray prefix = base_topic.toUtf8() + QByteArrayLiteral("/output/");
    const QByteArray suffix = QByteArrayLiteral("/set");
    // The size check rejects a topic whose prefix and suffix overlap. For example,
    // "<base>/output/set" starts with the prefix and ends with "/set", yet has no room for a
    // number.
    if (!topic.startsWith(prefix) || !topic.endsWith(suffix)
        || topic.size() < prefix.size() + suffix.size()) {
        c.result = MqttCommandResult::NotCommand;
        return c;
    }
    const QByteArray n = topic.mid(prefix.size(), topic.size() - prefix.size() - suffix.size());
    // Only a single digit from '1' to '0' + GPIO_CHANNELS passes, so "01", "10" and "0" are
    // refused.
    if (n.size() != 1 || n[0] < '1' || n[0] > '0' + GPIO_CHANNELS) {
        c.result = MqttCommandResult::BadOutput;
        return c;
    }
    int value;
    // Matched byte for byte and case-sensitively, so "on" or "1\n" give BadPayload.
    if (payload == "1" || payload == "ON")
        value = 1;
    else if (payload == "0" || payload == "OFF")
        value = 0;
    else {
        c.result = MqttCommandResult::BadPayload;
        return c;
    }
    // Checked after the payload, so only a well-formed command is refused for not being in
    // standalone mode (mode 2).
    if (mode != 2) {
        c.result = MqttCommandResult::NotStandalone;
        return c;
    }
    c.result = MqttCommandResult::Accepted;
    // For example, ".../output/3/set" gives index 2.
    c.index = n[0] - '1';
    c.value = value;
    return c;
}

QString MqttTopics::reason(MqttCommandResult result)
{
    switch (result) {
    case MqttCommandResult::Accepted:
        return QStringLiteral("accepted");
    case MqttCommandResult::NotCommand:
        return QStringLiteral("not a command topic");
    case MqttCommandResult::BadOutput:
        return QStringLiteral("no such output");
    case MqttCommandResult::BadPayload:
        return QStringLiteral("payload is not 0, 1, OFF or ON");
    case MqttCommandResult::NotStandalone:
        return QStringLiteral("not in standalone mode");
    }
    // Reached only for a value that is none of the enumerators.
    return QString();
}

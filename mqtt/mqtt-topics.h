#ifndef MQTT_TOPICS_H
#define MQTT_TOPICS_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include "mqtt-state.h"

// One retained QoS 1 publication. An empty payload removes a retained message.
struct MqttMessage
{
    QString topic;
    QByteArray payload;

    bool operator==(const MqttMessage &o) const { return topic == o.topic && payload == o.payload; }
};

enum class MqttCommandResult {
    Accepted,
    NotCommand,    // not "<topic>/output/<n>/set"
    BadOutput,     // an output other than 1 to 8
    BadPayload,    // not "0", "1", "OFF" or "ON"
    NotStandalone, // outputs are set from outside only in standalone mode
};

struct mqtt_command_t
{
    MqttCommandResult result = MqttCommandResult::NotCommand;
    int index = -1; // output counted from 0, when accepted
    int value = 0;
};

// What the unit publishes under its topic and what it takes from it:
//
//   <topic>/status            "online"; the broker publishes the will "offline"
//   <topic>/input/<n>         "0" or "1", n = 1 to 8
//   <topic>/output/<n>        "0" or "1"
//   <topic>/link, /rs232_link "0" or "1"
//   <topic>/failsafe          "0" or "1", only while the safe-state feature is on
//   <topic>/state             all of it as one JSON object
//   <topic>/output/<n>/set    taken: "0", "1", "OFF", "ON"
//
// and with discovery, Home Assistant's configurations under homeassistant/. It remembers
// what it last handed out, so that a change of state gives only the topics that changed.
class MqttTopics
{
public:
    // base: the topic every publication starts with (mqtt_base_topic()); mac: twelve hex
    // digits, naming the unit in discovery.
    MqttTopics(QString base, QString mac, bool discovery);

    const QString &base() const { return base_topic; }
    QString status_topic() const;
    static QByteArray online() { return QByteArrayLiteral("online"); }
    static QByteArray offline() { return QByteArrayLiteral("offline"); }
    // The subscription that brings every output command.
    QString command_filter() const;

    // Every publication for the state, in the order they go out: discovery configurations,
    // states, the JSON state, and "online" last.
    QList<MqttMessage> messages(const mqtt_state_t &state) const;
    // After a connect: every publication, and an empty one for each topic published before
    // that the state no longer has (the safe-state feature switched off).
    QList<MqttMessage> all(const mqtt_state_t &state);
    // The publications whose payload differs from the last one handed out, and removals as
    // in all().
    QList<MqttMessage> changed(const mqtt_state_t &state);

    QByteArray state_json(const mqtt_state_t &state) const;

    // What an incoming message asks for, in the given operating mode. topic and payload are
    // the bytes the broker delivered.
    mqtt_command_t command(const QByteArray &topic, const QByteArray &payload, int mode) const;
    // Why a command was not obeyed, for the log.
    static QString reason(MqttCommandResult result);

private:
    QList<MqttMessage> discovery_configs(const mqtt_state_t &state) const;
    QByteArray discovery_config(const QString &component, const QString &object,
                                const QString &name, const QString &state_topic,
                                bool command) const;
    QList<MqttMessage> take(const QList<MqttMessage> &now, bool everything);

    const QString base_topic;
    const QString mac;
    const bool discovery;
    // Topic -> payload last handed out.
    QHash<QString, QByteArray> published;
};

#endif

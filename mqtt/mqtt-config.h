#ifndef MQTT_CONFIG_H
#define MQTT_CONFIG_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

// The MQTT settings as config.conf holds them (keys mqtt_broker, mqtt_user, mqtt_password,
// mqtt_topic, mqtt_ca, mqtt_discovery).
struct mqtt_config_t
{
    QString broker;   // "host[:port]"; empty = no MQTT at all
    QString user;     // empty = connect without a login
    QString password; // sent only with a user
    QString topic;    // empty = "tolvane/<MAC>"
    QString ca;       // CA certificate file; set = TLS to the broker
    int discovery = 0; // 1 = Home Assistant discovery configurations

    bool operator==(const mqtt_config_t &o) const
    {
        return broker == o.broker && user == o.user && password == o.password
                && topic == o.topic && ca == o.ca && discovery == o.discovery;
    }
    bool operator!=(const mqtt_config_t &o) const { return !(*this == o); }
};

struct mqtt_broker_t
{
    QString host; // a host name or a dotted IPv4 address
    quint16 port = 0;
};

constexpr quint16 MQTT_PORT = 1883;
constexpr quint16 MQTT_TLS_PORT = 8883;

// "host" or "host:port" (blanks around it ignored); without a port, 1883, or 8883 with TLS.
// Nothing for an empty or malformed text: a host that is neither a host name nor an IPv4
// address, a port outside 1 to 65535.
std::optional<mqtt_broker_t> mqtt_parse_broker(const QString &text, bool tls);

// Whether a text may be the start of every topic the unit publishes: not empty, no wildcard
// ('+', '#') and no NUL, and short enough that each full topic stays far below MQTT's limit.
bool mqtt_topic_valid(const QString &topic);
// The topic every publication starts with: the configured one without a trailing '/', or
// "tolvane/<mac>" when none is configured or the configured one is not valid.
QString mqtt_base_topic(const QString &configured, const QString &mac);

// A MAC as sysfs writes it ("00:1a:2b:3c:4d:5e\n") as twelve lower-case hex digits; empty
// when the text is not a MAC.
QString mqtt_mac_hex(const QByteArray &text);
// The MAC in the file (/sys/class/net/eth0/address on the board), "000000000000" when the
// file cannot be read or holds no MAC.
QString mqtt_read_mac(const QString &path);

#endif

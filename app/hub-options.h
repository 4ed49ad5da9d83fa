#ifndef HUB_OPTIONS_H
#define HUB_OPTIONS_H

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class QSettings;

// Features beyond the unit's basic behaviour, all off by default. A key is in config.conf
// and in the "system" message only while its value differs from the default, so a unit
// that uses none of them stores and sends exactly the basic keys.
//
// A new option is a member here and one row of the key table in hub-options.cpp; the
// settings file, "system" and "set_system" then carry it.
struct HubOptions
{
    int failsafe_timeout = 0; // seconds of link loss before the safe outputs; 0 = off
    QList<int> failsafe_gpo = QList<int>() << 0 << 0 << 0 << 0 << 0 << 0 << 0 << 0;
    QList<QString> link_allow; // IPv4 addresses or CIDR ranges; empty = anyone
    QString web_key; // empty = the web interface is open
    int event_history = 0; // 1 = keep the last changes in memory for the web
    int rs232_immediate = 0; // 1 = RS-232 bytes go to the link as soon as they arrive
    int modbus_port = 0; // the Modbus/TCP server's port; 0 = off
    QList<QString> modbus_allow; // who may connect to it, as link_allow
    QString mqtt_broker; // "host[:port]"; empty = no MQTT
    QString mqtt_user;
    QString mqtt_password; // never sent to a web client, only whether it is set
    QString mqtt_topic; // empty = "tolvane/<MAC of eth0>"
    QString mqtt_ca; // a CA certificate file: TLS to the broker
    int mqtt_discovery = 0; // 1 = Home Assistant discovery configurations
    QString link_psk; // 64 hexadecimal digits, the same on both units: the link inside TLS
    QString web_tls_cert; // PEM certificate file; with web_tls_key: wss:// on the web port
    QString web_tls_key; // PEM private key file
    int rs232_tcp_port = 0; // the RS-232 port as a network serial port (standalone); 0 = off
    QString rs232_tcp_mode = QStringLiteral("rfc2217"); // "raw" or "rfc2217"
    QList<QString> rs232_tcp_allow; // who may connect to it, as link_allow

    bool operator==(const HubOptions &o) const;
    bool operator!=(const HubOptions &o) const { return !(*this == o); }
};

// The options' keys in config.conf's General section, in table order.
QStringList hub_options_keys();
// Missing keys give their defaults; a value that is not a number reads as 0. A list of states
// is written as one text "0,1,0,..."; a hand-edited list without quotes reads as a list.
void hub_options_load(const QSettings &store, HubOptions &options);
// Writes the keys whose values differ from the defaults and removes the others.
void hub_options_save(QSettings &store, const HubOptions &options);

// The keys that differ from their defaults, into a "system" message's data. A secret (a
// password, a key) is never sent: "<key>_set": 1 says that one is set.
void hub_options_to_json(QJsonObject &data, const HubOptions &options);
// Takes every key of a "set_system" message's data that has the right JSON type; a key left
// out, or of another type, keeps its value. A number where an integer is expected counts as
// 0 unless it is whole and within 32 bits; a list of states always gives eight (missing or
// non-number entries 0); a list of texts keeps its text elements.
void hub_options_take_json(HubOptions &options, const QJsonObject &data);

#endif

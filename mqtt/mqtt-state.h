#ifndef MQTT_STATE_H
#define MQTT_STATE_H

#include <QList>
#include <QString>

#include <optional>

// What the unit shows over MQTT, as the hub holds it. Lists shorter than eight read as 0 or
// an empty name for the missing entries.
struct mqtt_state_t
{
    QList<int> gpi;          // the eight inputs
    QList<int> gpo;          // the eight outputs
    int link = 0;            // the unit link (or, standalone, a control panel) is up
    int rs232_link = 0;      // RS-232 bytes moved lately
    int mode = 2;            // 0 client, 1 server, 2 standalone
    std::optional<int> failsafe; // absent while the safe-state feature is off
    QList<QString> gpi_names;
    QList<QString> gpo_names;

    bool operator==(const mqtt_state_t &o) const
    {
        return gpi == o.gpi && gpo == o.gpo && link == o.link && rs232_link == o.rs232_link
                && mode == o.mode && failsafe == o.failsafe && gpi_names == o.gpi_names
                && gpo_names == o.gpo_names;
    }
    bool operator!=(const mqtt_state_t &o) const { return !(*this == o); }
};

#endif

#ifndef MQTT_LOG_H
#define MQTT_LOG_H

#include <QLoggingCategory>

// The MQTT client and its broker connection: "tolvane.mqtt".
Q_DECLARE_LOGGING_CATEGORY(lc_mqtt)

#endif

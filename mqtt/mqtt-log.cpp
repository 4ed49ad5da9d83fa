/*
 * Defines the lc_mqtt logging category that mqtt-log.h declares.
 */
#include "mqtt-log.h"

Q_LOGGING_CATEGORY(lc_mqtt, "tolvane.mqtt")

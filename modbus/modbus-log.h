#ifndef MODBUS_LOG_H
#define MODBUS_LOG_H

#include <QLoggingCategory>

// The Modbus/TCP server and its connections: "tolvane.modbus".
Q_DECLARE_LOGGING_CATEGORY(lc_modbus)

#endif

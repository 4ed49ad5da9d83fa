#ifndef RS232NET_LOG_H
#define RS232NET_LOG_H

#include <QLoggingCategory>

// The RS-232 port as a network serial port (raw TCP and RFC 2217): "tolvane.rs232net".
Q_DECLARE_LOGGING_CATEGORY(lc_rs232net)

#endif

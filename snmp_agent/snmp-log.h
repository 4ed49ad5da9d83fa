#ifndef SNMP_LOG_H
#define SNMP_LOG_H

#include <QLoggingCategory>

// The SNMP sub-agent and its relay connection: "tolvane.snmp".
Q_DECLARE_LOGGING_CATEGORY(lc_snmp)

#endif

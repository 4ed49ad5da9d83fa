/*
 * Defines the logging category behind the SNMP sub-agent's qCDebug messages.
 */
#include "snmp-log.h"

Q_LOGGING_CATEGORY(lc_snmp, "tolvane.snmp")

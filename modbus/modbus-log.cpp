/*
 * Defines the logging category that the Modbus code logs through.
 */
#include "modbus-log.h"

Q_LOGGING_CATEGORY(lc_modbus, "tolvane.modbus")

/*
 * Defines the logging category that the controller code logs through.
 */
#include "mcu-log.h"

Q_LOGGING_CATEGORY(lc_mcu, "tolvane.mcu")

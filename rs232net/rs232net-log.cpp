/*
 * Defines the logging category that the network serial port code logs under.
 */
#include "rs232net-log.h"

Q_LOGGING_CATEGORY(lc_rs232net, "tolvane.rs232net")

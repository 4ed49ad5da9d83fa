/*
 * Defines the lc_platform logging category that platform-log.h declares.
 */
#include "platform-log.h"

Q_LOGGING_CATEGORY(lc_platform, "tolvane.platform")

/*
 * Defines the two logging categories used for hub lines and web lines.
 */
#include "hub-log.h"

Q_LOGGING_CATEGORY(lc_hub, "tolvane.hub")
Q_LOGGING_CATEGORY(lc_web, "tolvane.web")

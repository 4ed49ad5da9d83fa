/*
 * Defines the lc_panel logging category named "tolvane.panel", which panel-log.h declares.
 */
#include "panel-log.h"

Q_LOGGING_CATEGORY(lc_panel, "tolvane.panel")

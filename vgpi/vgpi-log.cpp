/*
 * Defines the lc_vgpi logging category that Vgpi_api's frame parser writes its messages to.
 */
#include "vgpi-log.h"

Q_LOGGING_CATEGORY(lc_vgpi, "tolvane.panel")

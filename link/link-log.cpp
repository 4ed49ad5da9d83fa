/*
 * Defines the category every link line is logged under, tolvane.link.
 */
#include "link-log.h"

Q_LOGGING_CATEGORY(lc_link, "tolvane.link")

#ifndef VGPI_LOG_H
#define VGPI_LOG_H

#include <QLoggingCategory>

// The panel-frame lines of Vgpi_api. Its only users are the panels, so they share the panels'
// category name and are filtered with them.
Q_DECLARE_LOGGING_CATEGORY(lc_vgpi)

#endif

#ifndef HUB_LOG_H
#define HUB_LOG_H

#include <QLoggingCategory>

// The hub's own lines (settings, routing, failures of its listeners) and the web interface's.
Q_DECLARE_LOGGING_CATEGORY(lc_hub)
Q_DECLARE_LOGGING_CATEGORY(lc_web)

#endif

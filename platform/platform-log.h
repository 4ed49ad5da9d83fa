#ifndef PLATFORM_LOG_H
#define PLATFORM_LOG_H

#include <QLoggingCategory>

// The board's devices (watchdog): "tolvane.platform".
Q_DECLARE_LOGGING_CATEGORY(lc_platform)

#endif

#ifndef MCU_LOG_H
#define MCU_LOG_H

#include <QLoggingCategory>

// The I/O controller's transport and message set: "tolvane.mcu".
Q_DECLARE_LOGGING_CATEGORY(lc_mcu)

#endif

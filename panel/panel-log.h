/*
 * Declares lc_panel, the category that the panel server and its sockets log under.
 */
#ifndef PANEL_LOG_H
#define PANEL_LOG_H

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lc_panel)

#endif

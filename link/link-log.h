/*
 * Declares the link logging category so each link file can log under it.
 */
#ifndef LINK_LOG_H
#define LINK_LOG_H

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lc_link)

#endif

/*
 * Rate-limits repeated log lines. The first pass() of a window starts a single-shot timer, lets
 * burst calls through and counts the rest. When the timer fires, end_window() logs one summary and
 * doubles the next window, or restores the first length after a window with no overflow.
 */
#include "repeat-log.h"

#include <QDebug>

#include <algorithm>

RepeatLog::RepeatLog(QString label, int burst, int window_ms, int max_window_ms)
    : RepeatLog(std::move(label), static_cast<const QLoggingCategory *>(nullptr), burst,
                window_ms, max_window_ms)
{
}

RepeatLog::RepeatLog(QString label, const QLoggingCategory &category, int burst, int window_ms,
                     int max_window_ms)
    : RepeatLog(std::move(label), &category, burst, window_ms, max_window_ms)
{
}

RepeatLog::RepeatLog(QString label, const QLoggingCategory &(*category)(), int burst,
                     int window_ms, int max_window_ms)
    : RepeatLog(std::move(label), &category(), burst, window_ms, max_window_ms)
{
}

// burst is at least 1, so a site is never fully silenced, and the cap is never below the first
// window.
RepeatLog::RepeatLog(QString label, const QLoggingCategory *category, int burst, int window_ms,
                     int max_window_ms)
    : label(std::move(label)),
      category(category),
      burst(std::max(burst, 1)),
      first_window_ms(window_ms),
      max_window_ms(std::max(max_window_ms, window_ms)),
      window_ms(window_ms)
{
    window.setSingleShot(true);
    // The timer is a member, so the connection, and the captured this, goes away with the object.
    QObject::connect(&window, &QTimer::timeout, [this] { end_window(); });
}

RepeatLog::~RepeatLog()
{
    // Calls counted since the last window ended would otherwise never be reported.
    if (repeated > 0)
        summarise(QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC));
}

bool RepeatLog::pass()
{
    if (!window.isActive())
        window.start(window_ms);
    if (passed < burst) {
        ++passed;
        return true;
    }
    ++repeated;
    return false;
}

void RepeatLog::end_window()
{
    if (repeated > 0) {
        summarise(QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC));
        // With the defaults the window goes from 1000 ms to 2000, 4000 and so on, stopping at
        // 60000.
        window_ms = std::min(window_ms * 2, max_window_ms);
    } else {
        // A window within its burst, even a full one, brings the length back to the first window.
        window_ms = first_window_ms;
    }
    passed = 0;
    repeated = 0;
}

void RepeatLog::summarise(const QMessageLogger &at) const
{
    (category ? at.debug(*category) : at.debug()).noquote()
            << label << "... repeated" << repeated << "times";
}

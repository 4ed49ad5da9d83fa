/*
 * Keeps the newest changes in a fixed ring: record writes the slot at next and advances it, count
 * grows up to the ring's size, and events() copies the ring out starting at its oldest slot.
 */
#include "event-history.h"

#include <QDateTime>

// A capacity of 0 or less still gives one slot, so the modulo in record and events never divides
// by zero.
EventHistory::EventHistory(int capacity)
    : ring(qMax(1, capacity))
{
}

void EventHistory::set_enabled(bool enabled)
{
    on = enabled;
    if (!on)
        clear();
}

void EventHistory::record(const QString &what, int old_value, int new_value, const QString &source)
{
    if (!on)
        return;
    history_event_t &e = ring[next];
    e.time_ms = QDateTime::currentMSecsSinceEpoch();
    e.what = what;
    e.old_value = old_value;
    e.new_value = new_value;
    e.source = source;
    next = (next + 1) % ring.size();
    count = qMin(count + 1, ring.size());
}

QVector<history_event_t> EventHistory::events() const
{
    QVector<history_event_t> out;
    out.reserve(count);
    // Example: ring of 4, next 1, count 4: first = (1 - 4 + 4) % 4 = 1, so slots 1, 2, 3, 0 come
    // out in that order.
    const int first = (next - count + ring.size()) % ring.size();
    for (int i = 0; i < count; ++i)
        out.append(ring[(first + i) % ring.size()]);
    return out;
}

void EventHistory::clear()
{
    next = 0;
    count = 0;
}

void EventHistory::record_states(const char *what, const QList<int> &before,
                                 const QList<int> &after, const QString &source)
{
    if (!on)
        return;
    for (int n = 0; n < after.size(); ++n) {
        // value(n) gives 0 past the end of before, so a shorter before list counts its missing
        // states as 0.
        if (before.value(n) != after[n])
            record(QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(n + 1), before.value(n),
                   after[n], source);
    }
}

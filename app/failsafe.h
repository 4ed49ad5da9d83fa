#ifndef FAILSAFE_H
#define FAILSAFE_H

#include <QList>
#include <QtGlobal>

#include <optional>

// The safe outputs on link loss (optional, off by default): in client or server mode, once
// the unit link has been down for `timeout` whole seconds, the outputs go to a fixed pattern;
// when the link is back, the peer's states apply again as the peer sends them. A mode change
// or a standalone unit is never affected.
//
// No timer of its own: the hub reports the link on every tick with a monotonic time in
// milliseconds, and applies the pattern when told to.
class Failsafe
{
public:
    // 0 (or less) switches the feature off, which also ends a safe state in force.
    void configure(int timeout_seconds, const QList<int> &pattern);
    bool enabled() const { return timeout_ms > 0; }

    // One tick: the operating mode and whether the link is up. Returns the safe outputs at
    // the moment they are due (once per loss of the link), nothing otherwise.
    std::optional<QList<int>> tick(int mode, int link_status, qint64 now_ms);
    // A mode change: the safe state belongs to a link loss within one mode, never to a change.
    void reset();

    bool active() const { return safe; }
    // The "failsafe" key of the "gpio" message: 0 or 1 while the feature is on, else absent.
    std::optional<int> flag() const;

private:
    qint64 timeout_ms = 0;
    QList<int> outputs;
    qint64 down_since = -1; // when the link was first seen down; -1 while it is up
    bool safe = false;
};

#endif

/*
 * Watches link loss tick by tick: down_since marks the first down tick, and safe makes tick hand
 * out the pattern once until reset.
 */
#include "failsafe.h"

void Failsafe::configure(int timeout_seconds, const QList<int> &pattern)
{
    // Whole seconds become milliseconds; 0 or less turns the feature off.
    timeout_ms = timeout_seconds > 0 ? qint64(timeout_seconds) * 1000 : 0;
    outputs = pattern;
    if (!enabled())
        safe = false;
}

std::optional<QList<int>> Failsafe::tick(int mode, int link_status, qint64 now_ms)
{
    if (!enabled() || (mode != 0 && mode != 1) || link_status) {
        // Linked again: the hub's own "gpio" broadcast for the link change says so.
        reset();
        return std::nullopt;
    }
    if (down_since < 0)
        down_since = now_ms;
    // Example: timeout 5 s, first down tick at 1000 ms: the pattern comes out on the first tick at
    // 6000 or later.
    if (safe || now_ms - down_since < timeout_ms)
        return std::nullopt;
    safe = true;
    return outputs;
}

void Failsafe::reset()
{
    down_since = -1;
    safe = false;
}

std::optional<int> Failsafe::flag() const
{
    if (!enabled())
        return std::nullopt;
    return safe ? 1 : 0;
}

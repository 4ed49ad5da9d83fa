/*
 * Returns when to retry, then doubles the stored wait up to MAX_MS.
 */
#include "mqtt-backoff.h"

#include <algorithm>

qint64 MqttBackoff::failed(qint64 now_ms)
{
    const qint64 at = now_ms + delay;
    // Successive waits run 1, 2, 4, 8, 16, 32, then 60 s.
    delay = std::min(delay * 2, MAX_MS);
    return at;
}

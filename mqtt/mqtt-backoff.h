#ifndef MQTT_BACKOFF_H
#define MQTT_BACKOFF_H

#include <QtGlobal>

// When to try the broker again: 1 s after the first failure, twice as long after each
// further one, at most 60 s; back to 1 s once the broker has accepted a connection. Times in
// milliseconds of a clock that never jumps, passed in.
class MqttBackoff
{
public:
    static constexpr qint64 FIRST_MS = 1000;
    static constexpr qint64 MAX_MS = 60000;

    // An attempt failed or a connection ended at now_ms; returns when to try next.
    qint64 failed(qint64 now_ms);
    // The broker accepted a connection.
    void accepted() { delay = FIRST_MS; }
    // The wait the next failure brings.
    qint64 next_delay_ms() const { return delay; }

private:
    qint64 delay = FIRST_MS;
};

#endif

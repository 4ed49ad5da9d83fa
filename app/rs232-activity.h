#ifndef RS232_ACTIVITY_H
#define RS232_ACTIVITY_H

#include <QtGlobal>

// The RS-232 activity flag of the "gpio" message: 1 while bytes arrived on the local port
// within the last 9 to 10 whole seconds. Bytes from the peer written out of the port do not
// count. Times are whole seconds of a clock that never jumps: setting the wall clock must
// neither light nor clear the flag.
class Rs232Activity
{
public:
    static constexpr qint64 ACTIVE_SECONDS = 9;

    void bytes_arrived(qint64 now_seconds);
    int flag(qint64 now_seconds) const;

private:
    bool seen = false; // no local bytes yet: the flag stays off
    qint64 last = 0;
};

#endif

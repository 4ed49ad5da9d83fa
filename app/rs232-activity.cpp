/*
 * Records the second of the latest arrival; flag compares that second plus ACTIVE_SECONDS with
 * now.
 */
#include "rs232-activity.h"

void Rs232Activity::bytes_arrived(qint64 now_seconds)
{
    seen = true;
    last = now_seconds;
}

int Rs232Activity::flag(qint64 now_seconds) const
{
    return seen && last + ACTIVE_SECONDS >= now_seconds ? 1 : 0;
}

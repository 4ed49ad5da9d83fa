/*
 * Counts sends per window: request opens a window when none is open, refuses sends past BURST and
 * marks one as owed for close.
 */
#include "gpio-rate-limit.h"

bool GpioRateLimit::request()
{
    just_opened = !open;
    if (!open) {
        open = true;
        sent = 0;
    }
    if (sent >= BURST) {
        owed = true;
        return false;
    }
    ++sent;
    return true;
}

bool GpioRateLimit::close()
{
    open = false;
    just_opened = false;
    const bool was_owed = owed;
    owed = false;
    return was_owed;
}

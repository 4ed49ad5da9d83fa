/*
 * Counts each address's wrong keys in a row and the time of the last one, and turns the count into
 * a refusal delay. When a new address arrives at a full table, make_room() evicts stale entries
 * first and otherwise the quietest.
 */
#include "web-key-guard.h"

qint64 WebKeyGuard::wrong_key(const QString &address, qint64 now_ms)
{
    auto it = guesses.find(address);
    // A stale entry is dropped, so the address starts again from count 0 like a new one.
    if (it != guesses.end() && now_ms - it->last_ms >= FORGET_MS) {
        guesses.erase(it);
        it = guesses.end();
    }
    if (it == guesses.end()) {
        if (guesses.size() >= MAX_ADDRESSES)
            make_room(now_ms);
        it = guesses.insert(address, guesser_t());
    }
    ++it->count;
    it->last_ms = now_ms;
    if (it->count <= FREE_GUESSES)
        return 0;
    // The doubling stops well before the shift could overflow.
    const int doublings = qMin(it->count - FREE_GUESSES - 1, 16);
    // With FREE_GUESSES 3, the 4th wrong key waits 1000 ms and the 5th 2000. The 10th gives 1000
    // << 6 = 64000, capped to 60000.
    return qMin(FIRST_DELAY_MS << doublings, MAX_DELAY_MS);
}

// The forgotten go first; if none is, the address quiet the longest.
void WebKeyGuard::make_room(qint64 now_ms)
{
    auto quietest = guesses.end();
    for (auto it = guesses.begin(); it != guesses.end();) {
        if (now_ms - it->last_ms >= FORGET_MS) {
            it = guesses.erase(it);
            continue;
        }
        if (quietest == guesses.end() || it->last_ms < quietest->last_ms)
            quietest = it;
        ++it;
    }
    if (guesses.size() >= MAX_ADDRESSES && quietest != guesses.end())
        guesses.erase(quietest);
}

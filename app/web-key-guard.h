#ifndef WEB_KEY_GUARD_H
#define WEB_KEY_GUARD_H

#include <QHash>
#include <QString>

// Slows down guessing of the web access key: past a few typing mistakes, each wrong key from
// an address is refused after a delay that doubles with every wrong key in a row from there
// (1 s, 2 s, 4 s, ... up to 60 s), so that twenty guesses take minutes, not milliseconds. A right key is never
// delayed, also not from an address that guessed wrong before; an address is forgotten
// after a quiet period. Times are milliseconds of a monotonic clock, passed in.
class WebKeyGuard
{
public:
    // Wrong keys in a row refused at once: a person who mistyped is not kept waiting.
    static constexpr int FREE_GUESSES = 3;
    static constexpr qint64 FIRST_DELAY_MS = 1000;
    static constexpr qint64 MAX_DELAY_MS = 60000;
    // Ten quiet minutes after its last wrong key, an address starts again at the first delay.
    static constexpr qint64 FORGET_MS = 10 * 60 * 1000;
    // Addresses remembered at most: a crowd of guessers (or forged sources) must not grow
    // the table without bound. When it is full, the quietest address makes room.
    static constexpr int MAX_ADDRESSES = 1024;

    // A wrong key from `address`: how many milliseconds its refusal waits.
    qint64 wrong_key(const QString &address, qint64 now_ms);
    int size() const { return guesses.size(); }

private:
    struct guesser_t
    {
        int count = 0; // wrong keys in a row
        qint64 last_ms = 0;
    };
    void make_room(qint64 now_ms);

    QHash<QString, guesser_t> guesses;
};

#endif

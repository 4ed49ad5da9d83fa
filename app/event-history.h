#ifndef EVENT_HISTORY_H
#define EVENT_HISTORY_H

#include <QList>
#include <QString>
#include <QVector>

// One change of an input, an output, the link or the mode.
struct history_event_t
{
    qint64 time_ms = 0; // wall clock, milliseconds since the epoch: for people to read
    QString what;       // "gpi 3", "gpo 8", "link", "mode"
    int old_value = 0;
    int new_value = 0;
    QString source;     // "controller", "peer", "panel 10012", "web", "snmp", "failsafe"
};

// The last changes, in memory only (never on flash): a ring that keeps the newest
// `capacity` events and forgets the oldest.
class EventHistory
{
public:
    explicit EventHistory(int capacity = 1000);

    // Off: nothing is recorded and what was kept is forgotten. The hub switches it with the
    // "event_history" setting.
    void set_enabled(bool on);
    bool enabled() const { return on; }

    // No-ops while off.
    void record(const QString &what, int old_value, int new_value, const QString &source);
    // One event per state that differs between the two lists: "<what> <n>" with n from 1.
    void record_states(const char *what, const QList<int> &before, const QList<int> &after,
                       const QString &source);
    // Oldest first.
    QVector<history_event_t> events() const;
    int size() const { return count; }
    void clear();

private:
    bool on = true;
    QVector<history_event_t> ring;
    int next = 0; // where the next event goes
    int count = 0;
};

#endif

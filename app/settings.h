#ifndef SETTINGS_H
#define SETTINGS_H

#include <QList>
#include <QString>

#include <optional>

#include "hub-options.h"

// The hub's persistent settings, as stored in QSettings "config" (config.conf in the
// user's configuration directory). Input and output states are never stored.
struct HubSettings
{
    QString dst_ip;
    int system_mode = 2;
    int baudrate = 0;
    int parity = 0;
    QList<QString> gpi_names;
    QList<QString> gpo_names;

    HubOptions options;
};

bool operator==(const HubSettings &a, const HubSettings &b);
inline bool operator!=(const HubSettings &a, const HubSettings &b) { return !(a == b); }

// Missing keys give their defaults; a value that is not a number reads as 0.
HubSettings settings_load();
// What the file holds when all twenty keys are there as settings_save() writes them; nothing
// when a key is missing or written otherwise, so that a save would change the file.
std::optional<HubSettings> settings_stored();
// Writes all twenty keys, whatever changed, and syncs the file. False when that failed, with
// the system's reason in `reason` where one is given.
bool settings_save(const HubSettings &settings, QString *reason = nullptr);
// settings_save() unless `stored` (what the file is known to hold) already equals the
// settings; `stored` then holds them, or nothing when the write failed, so that the next
// save tries again. Returns whether the file was written (or a write was tried, which then
// failed with `reason`).
bool settings_save_changed(const HubSettings &settings, std::optional<HubSettings> &stored,
                           QString *reason = nullptr);

#endif

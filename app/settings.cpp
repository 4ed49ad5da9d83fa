#include "settings.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "vgpi-constants.h"

namespace {

QString default_name(const char *prefix, int n)
{
    return QStringLiteral("%1 %2").arg(QLatin1String(prefix)).arg(n + 1);
}

QString gpi_key(int n)
{
    return QStringLiteral("gpi_name_%1").arg(n);
}

QString gpo_key(int n)
{
    return QStringLiteral("gpo_name_%1").arg(n);
}

// True when the key is present and reads back as exactly the text a save writes for it. A
// value this process wrote itself may still be held as the number it was given.
bool holds(const QSettings &store, const QString &key, const QString &text)
{
    const QVariant v = store.value(key);
    return (v.type() == QVariant::String || v.type() == QVariant::Int) && v.toString() == text;
}

// QSettings only says that the file could not be written; the folder says why.
QString failure_reason(const QSettings &store)
{
    const QFileInfo file(store.fileName());
    const QByteArray folder = QFile::encodeName(file.absolutePath());
    if (::access(folder.constData(), W_OK) != 0)
        return QStringLiteral("%1: %2").arg(file.absolutePath(), QString::fromLocal8Bit(std::strerror(errno)));
    if (store.status() == QSettings::FormatError)
        return QStringLiteral("%1: format error").arg(file.filePath());
    return QStringLiteral("%1: write failed").arg(file.filePath());
}
} // namespace

bool operator==(const HubSettings &a, const HubSettings &b)
{
    return a.dst_ip == b.dst_ip && a.system_mode == b.system_mode && a.baudrate == b.baudrate
           && a.parity == b.parity && a.gpi_names == b.gpi_names && a.gpo_names == b.gpo_names
           && a.options == b.options;
}

HubSettings settings_load()
{
    QSettings store(QStringLiteral("config"), QString());
    HubSettings s;
    s.dst_ip = store.value(QStringLiteral("dst_ip"), QString()).toString();
    s.system_mode = store.value(QStringLiteral("system_mode"), 2).toInt();
    s.baudrate = store.value(QStringLiteral("baudrate"), 0).toInt();
    s.parity = store.value(QStringLiteral("parity"), 0).toInt();
    hub_options_load(store, s.options);

    store.beginGroup(QStringLiteral("gpio_names"));
    // Keys count from 0, the default names from 1.
    for (int n = 0; n < GPIO_CHANNELS; ++n)
        s.gpi_names.append(store.value(gpi_key(n), default_name("GPI", n)).toString());
    for (int n = 0; n < GPIO_CHANNELS; ++n)
        s.gpo_names.append(store.value(gpo_key(n), default_name("GPO", n)).toString());
    store.endGroup();
    return s;
}

std::optional<HubSettings> settings_stored()
{
    const HubSettings s = settings_load();
    QSettings store(QStringLiteral("config"), QString());
    bool same = holds(store, QStringLiteral("dst_ip"), s.dst_ip)
                && holds(store, QStringLiteral("system_mode"), QString::number(s.system_mode))
                && holds(store, QStringLiteral("baudrate"), QString::number(s.baudrate))
                && holds(store, QStringLiteral("parity"), QString::number(s.parity));
    store.beginGroup(QStringLiteral("gpio_names"));
    for (int n = 0; n < GPIO_CHANNELS && same; ++n)
        same = holds(store, gpi_key(n), s.gpi_names[n]) && holds(store, gpo_key(n), s.gpo_names[n]);
    store.endGroup();
    // The optional keys are not checked one by one: a file that holds any of them is taken as
    // unknown, and the first save writes it as a save would.
    for (const QString &key : hub_options_keys())
        same = same && !store.contains(key);
    if (!same)
        return std::nullopt;
    return s;
}

bool settings_save(const HubSettings &s, QString *reason)
{
    QSettings store(QStringLiteral("config"), QString());
    store.setValue(QStringLiteral("dst_ip"), s.dst_ip);
    store.setValue(QStringLiteral("system_mode"), s.system_mode);
    store.setValue(QStringLiteral("baudrate"), s.baudrate);
    store.setValue(QStringLiteral("parity"), s.parity);
    hub_options_save(store, s.options);

    store.beginGroup(QStringLiteral("gpio_names"));
    for (int n = 0; n < GPIO_CHANNELS; ++n)
        store.setValue(gpi_key(n), s.gpi_names.value(n));
    for (int n = 0; n < GPIO_CHANNELS; ++n)
        store.setValue(gpo_key(n), s.gpo_names.value(n));
    store.endGroup();
    store.sync();
    if (store.status() == QSettings::NoError)
        return true;
    if (reason)
        *reason = failure_reason(store);
    return false;
}

bool settings_save_changed(const HubSettings &settings, std::optional<HubSettings> &stored,
                           QString *reason)
{
    if (stored && *stored == settings)
        return false;
    if (settings_save(settings, reason))
        stored = settings;
    else
        stored.reset();
    return true;
}

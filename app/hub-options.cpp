/*
 * Every option operation works from one table of keys and member pointers: each function walks
 * kOptions, and std::visit picks the handling by the member's type. Defaults come from a freshly
 * constructed HubOptions. Load fills missing keys from it, while save and to_json compare each
 * member against it. The settings file and the web JSON each have a reader and a writer, and only
 * the JSON writer looks at the secret flag.
 */
#include "hub-options.h"

#include <QJsonArray>
#include <QSettings>

#include <variant>

#include "json-lists.h"
#include "vgpi-constants.h"

namespace {

// One option: its key and the member that holds it. The member's type says how the key is
// stored and sent: a number, a text, eight states, or a list of texts.
struct option_key_t
{
    const char *key;
    std::variant<int HubOptions::*, QString HubOptions::*, QList<int> HubOptions::*,
                 QList<QString> HubOptions::*>
        member;
    // Set by the third field of a row; rows without it stay false.
    bool secret = false;
};

// Row order is the order hub_options_keys returns and the order every function below walks.
const option_key_t kOptions[] = {
    { "failsafe_timeout", &HubOptions::failsafe_timeout },
    { "failsafe_gpo", &HubOptions::failsafe_gpo },
    { "link_allow", &HubOptions::link_allow },
    { "web_key", &HubOptions::web_key },
    { "event_history", &HubOptions::event_history },
    { "rs232_immediate", &HubOptions::rs232_immediate },
    { "modbus_port", &HubOptions::modbus_port },
    { "modbus_allow", &HubOptions::modbus_allow },
    { "mqtt_broker", &HubOptions::mqtt_broker },
    { "mqtt_user", &HubOptions::mqtt_user },
    { "mqtt_password", &HubOptions::mqtt_password, true },
    { "mqtt_topic", &HubOptions::mqtt_topic },
    { "mqtt_ca", &HubOptions::mqtt_ca },
    { "mqtt_discovery", &HubOptions::mqtt_discovery },
    { "link_psk", &HubOptions::link_psk, true },
    { "web_tls_cert", &HubOptions::web_tls_cert },
    { "web_tls_key", &HubOptions::web_tls_key },
    { "rs232_tcp_port", &HubOptions::rs232_tcp_port },
    { "rs232_tcp_mode", &HubOptions::rs232_tcp_mode },
    { "rs232_tcp_allow", &HubOptions::rs232_tcp_allow },
};

// Merges several lambdas into one visitor, so std::visit can call the lambda that takes the
// member's pointer type.
template <class... F>
struct overload : F...
{
    using F::operator()...;
};
template <class... F>
overload(F...) -> overload<F...>;

// Example: {0, 1, 0} becomes "0,1,0".
QString states_text(const QList<int> &states)
{
    QStringList parts;
    for (int v : states)
        parts.append(QString::number(v));
    return parts.join(QLatin1Char(','));
}

} // namespace

bool HubOptions::operator==(const HubOptions &o) const
{
    bool same = true;
    for (const option_key_t &opt : kOptions)
        std::visit([&](auto member) { same = same && this->*member == o.*member; }, opt.member);
    return same;
}

QStringList hub_options_keys()
{
    QStringList keys;
    for (const option_key_t &opt : kOptions)
        keys.append(QLatin1String(opt.key));
    return keys;
}

void hub_options_load(const QSettings &store, HubOptions &o)
{
    // A default-constructed HubOptions is the source of every fallback value below.
    const HubOptions d;
    for (const option_key_t &opt : kOptions) {
        const QString key = QLatin1String(opt.key);
        std::visit(overload {
                       [&](int HubOptions::*m) { o.*m = store.value(key, d.*m).toInt(); },
                       [&](QString HubOptions::*m) { o.*m = store.value(key, d.*m).toString(); },
                       [&](QList<int> HubOptions::*m) {
                           o.*m = d.*m;
                           if (!store.contains(key))
                               return;
                           // A value saved as the single text "0,1,0" and a hand-edited, unquoted
                           // list that QSettings reads as several texts both end up as one list of
                           // parts.
                           const QStringList parts = store.value(key).toStringList()
                                                         .join(QLatin1Char(','))
                                                         .split(QLatin1Char(','));
                           // Writes by index into the default list copied above, so that default
                           // must hold at least GPIO_CHANNELS entries. Missing parts read as 0:
                           // "1,1" gives 1, 1, then zeros.
                           for (int n = 0; n < GPIO_CHANNELS; ++n)
                               (o.*m)[n] = parts.value(n).trimmed().toInt();
                       },
                       [&](QList<QString> HubOptions::*m) {
                           o.*m = d.*m;
                           // Entries are trimmed and blank ones dropped, then appended to the
                           // default list. An absent key reads as an empty list.
                           for (const QString &entry : store.value(key).toStringList()) {
                               if (!entry.trimmed().isEmpty())
                                   (o.*m).append(entry.trimmed());
                           }
                       },
                   },
                   opt.member);
    }
}

void hub_options_save(QSettings &store, const HubOptions &o)
{
    const HubOptions d;
    for (const option_key_t &opt : kOptions) {
        const QString key = QLatin1String(opt.key);
        std::visit(
            [&](auto m) {
                // A value equal to its default is removed, so the file holds only the keys that
                // differ.
                if (o.*m == d.*m) {
                    store.remove(key);
                    return;
                }
                using T = std::decay_t<decltype(o.*m)>;
                // The stored form follows the type: states as one comma text, texts as a list,
                // numbers and texts as they are.
                if constexpr (std::is_same_v<T, QList<int>>)
                    store.setValue(key, states_text(o.*m));
                else if constexpr (std::is_same_v<T, QList<QString>>)
                    store.setValue(key, QStringList(o.*m));
                else
                    store.setValue(key, o.*m);
            },
            opt.member);
    }
}

void hub_options_to_json(QJsonObject &data, const HubOptions &o)
{
    const HubOptions d;
    for (const option_key_t &opt : kOptions) {
        std::visit(
            [&](auto m) {
                if (o.*m == d.*m)
                    return;
                // Only reached when the value differs from the default (empty for both secrets),
                // so an unset secret sends no key at all.
                if (opt.secret) {
                    data.insert(QLatin1String(opt.key) + QLatin1String("_set"), 1);
                    return;
                }
                using T = std::decay_t<decltype(o.*m)>;
                if constexpr (std::is_same_v<T, QList<int>> || std::is_same_v<T, QList<QString>>)
                    data.insert(QLatin1String(opt.key), json_array(o.*m));
                else
                    data.insert(QLatin1String(opt.key), o.*m);
            },
            opt.member);
    }
}

void hub_options_take_json(HubOptions &o, const QJsonObject &data)
{
    for (const option_key_t &opt : kOptions) {
        // A key absent from data gives an undefined value, which fails every type check below, so
        // the member keeps its value.
        const QJsonValue v = data.value(QLatin1String(opt.key));
        std::visit(overload {
                       [&](int HubOptions::*m) {
                           // toInt(0) gives 0 for a JSON number that is not whole or does not fit
                           // in an int.
                           if (v.isDouble())
                               o.*m = v.toInt(0);
                       },
                       [&](QString HubOptions::*m) {
                           if (v.isString())
                               o.*m = v.toString();
                       },
                       [&](QList<int> HubOptions::*m) {
                           if (!v.isArray())
                               return;
                           const QJsonArray a = v.toArray();
                           QList<int> states;
                           // Only the first GPIO_CHANNELS elements count. Missing or non-number
                           // elements give 0, and extra ones are ignored.
                           for (int n = 0; n < GPIO_CHANNELS; ++n)
                               states.append(a.at(n).toInt(0));
                           o.*m = states;
                       },
                       [&](QList<QString> HubOptions::*m) {
                           if (!v.isArray())
                               return;
                           QList<QString> texts;
                           // Non-text elements are dropped. Unlike the file load, the texts are
                           // not trimmed and blank ones are kept.
                           for (const QJsonValue &e : v.toArray()) {
                               if (e.isString())
                                   texts.append(e.toString());
                           }
                           o.*m = texts;
                       },
                   },
                   opt.member);
    }
}

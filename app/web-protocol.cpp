#include "web-protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QVector>

#include <algorithm>

#include "json-lists.h"
#include "vgpi-constants.h"

namespace {

QByteArray message(const char *type, const QJsonObject &data)
{
    QJsonObject root;
    root.insert(QStringLiteral("type"), QLatin1String(type));
    root.insert(QStringLiteral("data"), data);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<int> optional_int(const QJsonObject &data, const char *key)
{
    const QJsonValue v = data.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    return web_to_int(v);
}

std::optional<QList<QString>> optional_names(const QJsonObject &data, const char *key)
{
    const QJsonValue v = data.value(QLatin1String(key));
    if (!v.isArray())
        return std::nullopt;
    const QJsonArray a = v.toArray();
    QList<QString> names;
    for (int n = 0; n < GPIO_CHANNELS; ++n)
        names.append(a.at(n).toString()); // missing or not a string: empty
    return names;
}
// A key as Qt would read it: escapes are resolved, so two spellings of one key compare equal.
// `quoted` runs from the opening to the closing quote.
QByteArray key_text(const QByteArray &quoted)
{
    if (!quoted.contains('\\'))
        return quoted.mid(1, quoted.size() - 2);
    return QJsonDocument::fromJson("[" + quoted + "]").array().at(0).toString().toUtf8();
}

// Qt's JSON reader loses track of the earlier value of a key that appears twice in one object
// when that value is an array or object holding anything: its memory is never released, so a
// client repeating such a message would grow the program without bound. Text with a repeated
// key is therefore refused before Qt reads it. Text that is not JSON passes here and is
// refused by Qt.
bool has_repeated_key(const QByteArray &text)
{
    struct Level
    {
        bool object;
        bool expect_key;
        QSet<QByteArray> keys;
    };
    QVector<Level> levels;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '"') {
            int end = i + 1;
            while (end < text.size() && text.at(end) != '"')
                end += text.at(end) == '\\' ? 2 : 1;
            if (end >= text.size())
                return false;
            if (!levels.isEmpty() && levels.last().object && levels.last().expect_key) {
                Level &level = levels.last();
                const QByteArray key = key_text(text.mid(i, end + 1 - i));
                if (level.keys.contains(key))
                    return true;
                level.keys.insert(key);
                level.expect_key = false;
            }
            i = end;
        } else if (c == '{' || c == '[') {
            levels.append({ c == '{', c == '{', {} });
        } else if (c == '}' || c == ']') {
            if (!levels.isEmpty())
                levels.removeLast();
        } else if (c == ',' && !levels.isEmpty() && levels.last().object) {
            levels.last().expect_key = true;
        }
    }
    return false;
}
} // namespace

int web_to_int(const QJsonValue &value)
{
    return value.toInt(0);
}

// The gpio message goes out on every change of an input or an output, and building it as a
// JSON document costs some 60,000 instructions. Written directly, it costs a few hundred:
// the bytes are those of QJsonDocument's indented form (keys in order, four spaces a
// level), which a table in the tests compares with the document's own output. Only states
// of a single digit are written here; anything else, rarer, takes the document's path.
namespace {
std::optional<QByteArray> gpio_text(const QList<int> &gpi, const QList<int> &gpo, int link,
                                    int rs232_link, std::optional<int> failsafe)
{
    const auto digit = [](int v) { return v >= 0 && v <= 9; };
    const auto digits = [&](const QList<int> &l) {
        return !l.isEmpty() && std::all_of(l.cbegin(), l.cend(), digit);
    };
    if (!digits(gpi) || !digits(gpo) || !digit(link) || !digit(rs232_link)
        || (failsafe && !digit(*failsafe)))
        return std::nullopt;
    QByteArray out;
    out.reserve(256);
    out += "{\n    \"data\": {\n";
    if (failsafe)
        out += QByteArray("        \"failsafe\": ") + char('0' + *failsafe) + ",\n";
    const auto list = [&](const char *key, const QList<int> &l) {
        out += "        \"";
        out += key;
        out += "\": [\n";
        for (int k = 0; k < l.size(); ++k) {
            out += "            ";
            out += char('0' + l[k]);
            out += k + 1 < l.size() ? ",\n" : "\n";
        }
        out += "        ],\n";
    };
    list("gpi", gpi);
    list("gpo", gpo);
    out += QByteArray("        \"link\": ") + char('0' + link) + ",\n";
    out += QByteArray("        \"rs232_link\": ") + char('0' + rs232_link) + "\n";
    out += "    },\n    \"type\": \"gpio\"\n}\n";
    return out;
}
} // namespace

QByteArray web_gpio_message(const QList<int> &gpi, const QList<int> &gpo, int link, int rs232_link,
                            std::optional<int> failsafe)
{
    if (auto text = gpio_text(gpi, gpo, link, rs232_link, failsafe))
        return *text;
    return web_gpio_document(gpi, gpo, link, rs232_link, failsafe);
}

QByteArray web_gpio_document(const QList<int> &gpi, const QList<int> &gpo, int link,
                             int rs232_link, std::optional<int> failsafe)
{
    QJsonObject data;
    data.insert(QStringLiteral("gpi"), json_array(gpi));
    data.insert(QStringLiteral("gpo"), json_array(gpo));
    data.insert(QStringLiteral("link"), link);
    data.insert(QStringLiteral("rs232_link"), rs232_link);
    if (failsafe)
        data.insert(QStringLiteral("failsafe"), *failsafe);
    return message("gpio", data);
}

QByteArray web_system_message(const WebSystemInfo &info)
{
    QJsonObject data;
    data.insert(QStringLiteral("version"), info.version);
    data.insert(QStringLiteral("version2"), info.version2);
    data.insert(QStringLiteral("dst_ip"), info.dst_ip);
    data.insert(QStringLiteral("system_mode"), info.system_mode);
    data.insert(QStringLiteral("baudrate"), info.baudrate);
    data.insert(QStringLiteral("parity"), info.parity);
    data.insert(QStringLiteral("gpi_names"), json_array(info.gpi_names));
    data.insert(QStringLiteral("gpo_names"), json_array(info.gpo_names));
    hub_options_to_json(data, info.options);
    return message("system", data);
}

QByteArray web_keepalive_message()
{
    QJsonObject data;
    data.insert(QStringLiteral("status"), QStringLiteral("alive"));
    return message("keepalive", data);
}

WebRequest web_parse_request(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    WebRequest request;
    if (has_repeated_key(utf8))
        return request;
    const QJsonObject root = QJsonDocument::fromJson(utf8).object();
    const QJsonValue type = root.value(QStringLiteral("type"));
    const QJsonValue data = root.value(QStringLiteral("data"));
    if (!type.isString() || !data.isObject())
        return request;
    const QString t = type.toString();
    if (t == QLatin1String("set_system"))
        request.type = WebRequestType::SetSystem;
    else if (t == QLatin1String("set_gpo"))
        request.type = WebRequestType::SetGpo;
    else if (t == QLatin1String("keepalive"))
        request.type = WebRequestType::Keepalive;
    else if (t == QLatin1String("get_history"))
        request.type = WebRequestType::GetHistory;
    else
        return request;
    request.data = data.toObject();
    return request;
}

WebSetSystem web_parse_set_system(const QJsonObject &data)
{
    WebSetSystem s;
    const QJsonValue dst = data.value(QStringLiteral("dst_ip"));
    if (dst.isString())
        s.dst_ip = dst.toString();
    s.system_mode = optional_int(data, "system_mode");
    s.baudrate = optional_int(data, "baudrate");
    s.parity = optional_int(data, "parity");
    s.gpi_names = optional_names(data, "gpi_names");
    s.gpo_names = optional_names(data, "gpo_names");
    s.options = data;
    return s;
}

WebSetGpo web_parse_set_gpo(const QJsonObject &data)
{
    WebSetGpo g;
    g.index = web_to_int(data.value(QStringLiteral("index")));
    g.value = web_to_int(data.value(QStringLiteral("value")));
    return g;
}

QByteArray web_history_message(const QVector<history_event_t> &events)
{
    QJsonArray list;
    for (const history_event_t &e : events) {
        QJsonObject o;
        o.insert(QStringLiteral("time"), QJsonValue(qint64(e.time_ms)));
        o.insert(QStringLiteral("what"), e.what);
        o.insert(QStringLiteral("old"), e.old_value);
        o.insert(QStringLiteral("new"), e.new_value);
        o.insert(QStringLiteral("source"), e.source);
        list.append(o);
    }
    QJsonObject data;
    data.insert(QStringLiteral("events"), list);
    return message("history", data);
}

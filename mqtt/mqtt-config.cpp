#include "mqtt-config.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

namespace {

// A topic is at most 65535 bytes; the longest the unit builds adds "/output/8/set" or the
// discovery prefix. 512 leaves room for every one and still fits any broker's limits.
constexpr int MAX_BASE_TOPIC = 512;

bool host_name_valid(const QString &host)
{
    // Labels of letters, digits, '-' and '_' (some local names carry one), 1 to 63 each.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9_]([A-Za-z0-9_-]{0,62})$"));
    if (host.isEmpty() || host.size() > 253)
        return false;
    const QStringList labels = host.split(QLatin1Char('.'));
    for (const QString &l : labels) {
        if (!label.match(l).hasMatch() || l.endsWith(QLatin1Char('-')))
            return false;
    }
    // Only digits and dots must be an address, so that "1.2.3" is no host name either.
    static const QRegularExpression numeric(QStringLiteral("^[0-9.]+$"));
    if (numeric.match(host).hasMatch()) {
        QHostAddress a;
        return labels.size() == 4 && a.setAddress(host)
                && a.protocol() == QAbstractSocket::IPv4Protocol;
    }
    return true;
}

} // namespace

std::optional<mqtt_broker_t> mqtt_parse_broker(const QString &text, bool tls)
{
    const QString t = text.trimmed();
    const int colon = t.indexOf(QLatin1Char(':'));
    mqtt_broker_t b;
    b.host = colon < 0 ? t : t.left(colon);
    b.port = tls ? MQTT_TLS_PORT : MQTT_PORT;
    if (!host_name_valid(b.host))
        return std::nullopt;
    if (colon >= 0) {
        const QString port = t.mid(colon + 1);
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        if (!digits.match(port).hasMatch())
            return std::nullopt;
        const int p = port.toInt();
        if (p < 1 || p > 65535)
            return std::nullopt;
        b.port = quint16(p);
    }
    return b;
}

bool mqtt_topic_valid(const QString &topic)
{
    if (topic.isEmpty() || topic.size() > MAX_BASE_TOPIC)
        return false;
    for (QChar c : topic) {
        if (c == QLatin1Char('+') || c == QLatin1Char('#') || c.unicode() == 0)
            return false;
    }
    return !topic.startsWith(QLatin1Char('$'));
}

QString mqtt_base_topic(const QString &configured, const QString &mac)
{
    QString t = configured;
    while (t.endsWith(QLatin1Char('/')))
        t.chop(1);
    if (mqtt_topic_valid(t))
        return t;
    return QStringLiteral("tolvane/") + mac;
}

QString mqtt_mac_hex(const QByteArray &text)
{
    static const QRegularExpression mac(
            QStringLiteral("^([0-9a-fA-F]{2})(?::([0-9a-fA-F]{2})){5}$"));
    const QString t = QString::fromLatin1(text.trimmed());
    if (!mac.match(t).hasMatch())
        return QString();
    return t.toLower().remove(QLatin1Char(':'));
}

QString mqtt_read_mac(const QString &path)
{
    QFile f(path);
    // sysfs gives one short line; the bound keeps a wrong path from reading a large file.
    const QString hex = f.open(QIODevice::ReadOnly) ? mqtt_mac_hex(f.read(64)) : QString();
    return hex.isEmpty() ? QStringLiteral("000000000000") : hex;
}

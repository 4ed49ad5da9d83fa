/*
 * Keeps the allow list as parsed IPv4 subnets and answers, for a peer folded to its IPv4 form,
 * whether it may connect and whether its refusal may be logged now. Refusal logging keeps one
 * timestamp per address string.
 */
#include "link-allow.h"

#include "link-log.h"

namespace {
// Seconds between two log lines for one address, on the clock of now_seconds.
constexpr qint64 kLogPeriod = 60;
// Addresses remembered for the once-a-minute log; past this the memory starts over.
constexpr int kMaxRemembered = 1024;
} // namespace

QHostAddress LinkAllowList::ipv4_of(const QHostAddress &a)
{
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : a;
}

void LinkAllowList::set(const QList<QString> &entries, const char *key)
{
    subnets.clear();
    restricted = false;
    for (const QString &entry : entries) {
        const QString text = entry.trimmed();
        if (text.isEmpty())
            continue;
        // A list whose entries are all mistyped lets nobody in rather than everybody.
        restricted = true;
        QPair<QHostAddress, int> net = QHostAddress::parseSubnet(
            text.contains(QLatin1Char('/')) ? text : text + QStringLiteral("/32"));
        if (net.first.protocol() != QAbstractSocket::IPv4Protocol) {
            qCDebug(lc_link) << key << "entry ignored:" << text;
            continue;
        }
        subnets.append(net);
    }
}

bool LinkAllowList::permits(const QHostAddress &peer) const
{
    if (!restricted)
        return true;
    const QHostAddress v4 = ipv4_of(peer);
    for (const auto &net : subnets) {
        if (v4.isInSubnet(net))
            return true;
    }
    return false;
}

bool LinkAllowList::should_log(const QHostAddress &peer, qint64 now_seconds)
{
    const QString key = ipv4_of(peer).toString();
    auto it = last_logged.find(key);
    if (it != last_logged.end() && now_seconds - it.value() < kLogPeriod)
        return false;
    // Clearing the whole table keeps it bounded; an address forgotten this way may log again
    // within its minute.
    if (last_logged.size() >= kMaxRemembered)
        last_logged.clear();
    last_logged.insert(key, now_seconds);
    return true;
}

/*
 * Holds the key as UTF-8 bytes and checks a URL's decoded "key" query value against it.
 */
#include "web-access-key.h"

#include <QUrlQuery>

void WebAccessKey::set(const QString &k)
{
    key = k.toUtf8();
}

bool WebAccessKey::admits(const QUrl &request_url) const
{
    if (open())
        return true;
    const QByteArray got = QUrlQuery(request_url)
                               .queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded)
                               .toUtf8();
    // A length mismatch alone sets diff. The loop always runs the stored key's length, padding a
    // short guess with 0.
    unsigned diff = unsigned(key.size() ^ got.size());
    for (int i = 0; i < key.size(); ++i)
        diff |= unsigned(quint8(key[i]) ^ quint8(i < got.size() ? got[i] : 0));
    return diff == 0;
}

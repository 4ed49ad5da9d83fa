/*
 * Sets up and runs the link's optional pre-shared-key TLS. set_key turns the configured hex into
 * the 32-byte key. prepare gives each socket a TLS 1.2 configuration limited to ECDHE-PSK suites,
 * answers its key request from that key, and turns its TLS errors into log warnings. A socket
 * property records that the peer reached the key exchange, so a plain close after that point
 * counts as a failed handshake. Every warning first passes a per-address rate limit: the
 * instance's own, or one the caller passes in.
 */
#include "link-tls.h"

#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>

#include "link-log.h"
#include "link-packet.h"

const char *const LinkTls::IDENTITY = "tolvane";

namespace {
// 32 bytes, so parse_key wants exactly 64 hexadecimal digits.
const int kKeyBytes = 32;
// Marks a socket whose peer got as far as presenting a key (or a key's identity).
const char *const kAskedProperty = "link_tls_asked";

QSslConfiguration tls_configuration()
{
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setProtocol(QSsl::TlsV1_2);
    // Ephemeral ECDH with every suite: forward secrecy. Plain PSK suites are never offered.
    QList<QSslCipher> ciphers;
    // A suite this TLS backend lacks gives a null cipher and is left out of the list.
    for (const char *name : { "ECDHE-PSK-CHACHA20-POLY1305", "ECDHE-PSK-AES256-CBC-SHA384",
                              "ECDHE-PSK-AES128-CBC-SHA256" }) {
        const QSslCipher cipher(QLatin1String(name), QSsl::TlsV1_2);
        if (!cipher.isNull())
            ciphers.append(cipher);
    }
    c.setCiphers(ciphers);
    // No certificates: the key is the only credential.
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Without tickets or kept sessions, every connection runs a full key exchange with the
    // pre-shared key.
    c.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    c.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    return c;
}
} // namespace

QByteArray LinkTls::parse_key(const QString &hex)
{
    if (hex.size() != 2 * kKeyBytes)
        return {};
    // Every character is checked first because QByteArray::fromHex skips non-hex characters
    // instead of failing.
    for (const QChar c : hex) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9'))
              || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return {};
    }
    return QByteArray::fromHex(hex.toLatin1());
}

bool LinkTls::set_key(const QString &hex)
{
    const QString next = hex.trimmed();
    // The comparison is made after trimming, so added surrounding whitespace is no change and logs
    // nothing again.
    if (next == setting)
        return false;
    setting = next;
    // An empty setting also gives an empty key, but enabled() is then false, so broken() stays
    // false.
    key = parse_key(setting);
    if (broken())
        qCWarning(lc_link) << "link_psk is not 64 hexadecimal digits: the unit link stays closed";
    return true;
}

void LinkTls::prepare(QSslSocket *socket)
{
    socket->setSslConfiguration(tls_configuration());
    connect(socket, &QSslSocket::preSharedKeyAuthenticationRequired, this,
            [this, socket](QSslPreSharedKeyAuthenticator *auth) { answer(socket, auth); });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError e) {
                // The end that finds the other key wrong closes at once: its peer may see
                // only the closing, after it had offered or taken a key.
                const bool closed_in_handshake = e == QAbstractSocket::RemoteHostClosedError
                                                 && !socket->isEncrypted() && asked(socket);
                if (e == QAbstractSocket::SslHandshakeFailedError
                    || e == QAbstractSocket::SslInternalError
                    || e == QAbstractSocket::SslInvalidUserDataError || closed_in_handshake)
                    log_failure(socket);
            });
}

bool LinkTls::asked(const QSslSocket *socket)
{
    return socket->property(kAskedProperty).toBool();
}

void LinkTls::answer(QSslSocket *socket, QSslPreSharedKeyAuthenticator *auth)
{
    // Set before the key is given, so a later close by the peer is treated as a key mismatch in
    // prepare's error handler.
    socket->setProperty(kAskedProperty, true);
    // Only the connecting end presents the identity; the listening end gives the same key whatever
    // identity arrives.
    if (socket->mode() == QSslSocket::SslClientMode)
        auth->setIdentity(IDENTITY);
    auth->setPreSharedKey(key);
}

void LinkTls::log_failure(QSslSocket *socket)
{
    QHostAddress peer = socket->peerAddress();
    // With no peer address, the name the socket was given is tried as an address instead.
    if (peer.isNull())
        peer = QHostAddress(socket->peerName());
    // At most one warning per address within the limit's window; later failures from it are
    // silent.
    if (!log_limit.should_log(peer, link_now_seconds()))
        return;
    const QString address = LinkAllowList::ipv4_of(peer).toString();
    // What OpenSSL says when the first bytes are no TLS record: the plain link handshake.
    if (socket->errorString().contains(QLatin1String("wrong version number")))
        qCWarning(lc_link).noquote()
            << "Link peer" << address
            << "does not speak TLS: this unit has a link_psk, the peer has none";
    else
        qCWarning(lc_link).noquote()
            << "Link TLS handshake with" << address
            << "failed (the peer has another link_psk or none):" << socket->errorString();
}

void LinkTls::log_no_tls(const QHostAddress &peer, qint64 now_seconds)
{
    if (!log_limit.should_log(peer, now_seconds))
        return;
    qCWarning(lc_link).noquote() << "Link peer" << LinkAllowList::ipv4_of(peer).toString()
                                 << "sent no TLS handshake: this unit has a link_psk, the peer has none";
}

// Static, so it takes the per-address limit from the caller instead of using log_limit.
void LinkTls::log_peer_has_key(LinkAllowList &limit, const QHostAddress &peer,
                               qint64 now_seconds)
{
    if (!limit.should_log(peer, now_seconds))
        return;
    qCWarning(lc_link).noquote() << "Link peer" << LinkAllowList::ipv4_of(peer).toString()
                                 << "speaks TLS: the peer has a link_psk, this unit has none";
}

void LinkTls::log_server_silent(LinkAllowList &limit, const QHostAddress &peer,
                                qint64 now_seconds)
{
    if (!limit.should_log(peer, now_seconds))
        return;
    qCWarning(lc_link).noquote()
        << "Link server" << LinkAllowList::ipv4_of(peer).toString()
        << "sent nothing: it may have a link_psk, this unit has none";
}

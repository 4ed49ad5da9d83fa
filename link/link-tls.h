#ifndef LINK_TLS_H
#define LINK_TLS_H

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include "link-allow.h"

class QSslPreSharedKeyAuthenticator;
class QSslSocket;

// The unit link's optional encryption: TLS 1.2 authenticated by a pre-shared key alone, with
// ECDHE-PSK suites only, so that a key that leaks later does not open recorded traffic.
// TLS 1.3 is not offered: Qt 5.15's pre-shared key signal is OpenSSL's TLS 1.2 callback, and
// nothing in Qt's API would let a unit insist on the (EC)DHE mode of a TLS 1.3 external key.
//
// Off while no key is set; then no socket is touched and the link is as it always was. A key
// that is not 64 hexadecimal digits leaves the link closed rather than in the clear.
class LinkTls : public QObject
{
    Q_OBJECT
public:
    // The identity the connecting end presents; the listening end accepts any, since the
    // key alone authenticates (so that `openssl s_client -psk` works with its default).
    static const char *const IDENTITY;

    // The key as 32 bytes, or an empty array when `hex` is not 64 hexadecimal digits.
    static QByteArray parse_key(const QString &hex);

    // Returns whether the setting changed. A mistyped key is logged here, once per change.
    bool set_key(const QString &hex);
    bool enabled() const { return !setting.isEmpty(); }
    // A key is set but unusable: the link takes and makes no connection.
    bool broken() const { return enabled() && key.isEmpty(); }

    // Sets the socket up for this end's TLS; the caller then starts the encryption. The
    // socket reports its TLS faults through the log, each address at most once a minute.
    void prepare(QSslSocket *socket);
    // Whether the peer of a prepared socket got as far as the key exchange.
    static bool asked(const QSslSocket *socket);
    // What a peer that never began TLS probably is: a unit without a key.
    void log_no_tls(const QHostAddress &peer, qint64 now_seconds);
    // A keyless end that was sent a TLS record instead of the link handshake.
    static void log_peer_has_key(LinkAllowList &limit, const QHostAddress &peer,
                                 qint64 now_seconds);
    // A keyless client whose server said nothing at all: it waits for a TLS client hello.
    static void log_server_silent(LinkAllowList &limit, const QHostAddress &peer,
                                  qint64 now_seconds);

private:
    void answer(QSslSocket *socket, QSslPreSharedKeyAuthenticator *auth);
    void log_failure(QSslSocket *socket);

    QString setting;
    QByteArray key;
    // Only its per-address log limit is used.
    LinkAllowList log_limit;
};

#endif

/*
 * Runs the TLS server side of the web port. load() turns PEM certificate and key files into a
 * configuration. Each accepted descriptor becomes a QSslSocket held in a handshaking list until it
 * is encrypted, disconnects or times out. An encrypted socket leaves the list, drops its
 * connections to this listener and goes out through encrypted_connection. Any other socket is
 * aborted and deleted by give_up().
 */
#include "web-tls-listener.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <unistd.h>

namespace {
bool read_file(const QString &path, QByteArray *data, QString *why)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = path + QLatin1String(": ") + f.errorString();
        return false;
    }
    *data = f.readAll();
    return true;
}
} // namespace

std::optional<QSslConfiguration> WebTlsListener::load(const QString &cert_file,
                                                      const QString &key_file, QString *why)
{
    QByteArray cert_pem;
    QByteArray key_pem;
    // Reading stops at the first failure, whose reason is left in why. The key file is not read
    // when the certificate file fails.
    if (!read_file(cert_file, &cert_pem, why) || !read_file(key_file, &key_pem, why))
        return std::nullopt;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(cert_pem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *why = cert_file + QLatin1String(": no PEM certificate");
        return std::nullopt;
    }
    QSslKey key;
    // The key file does not say its algorithm, so each one is tried in turn until one parses.
    for (QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Ec, QSsl::Dsa }) {
        key = QSslKey(key_pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        *why = key_file + QLatin1String(": no PEM private key");
        return std::nullopt;
    }
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setProtocol(QSsl::TlsV1_2OrLater);
    c.setLocalCertificateChain(chain);
    c.setPrivateKey(key);
    // Clients are not asked for a certificate.
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    return c;
}

WebTlsListener::WebTlsListener(const QSslConfiguration &config, QObject *parent)
    : QTcpServer(parent), config(config)
{
}

void WebTlsListener::incomingConnection(qintptr descriptor)
{
    // Making room before accepting keeps the list at no more than MAX_HANDSHAKES sockets.
    if (handshaking.size() >= MAX_HANDSHAKES)
        give_up(handshaking.first());
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        // The socket never took the descriptor, so the descriptor is closed directly rather than
        // left open.
        delete socket;
        ::close(int(descriptor));
        return;
    }
    handshaking.append(socket);
    socket->setSslConfiguration(config);
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        // Leaving the list stops the pending timeout from acting. Dropping this listener's
        // connections stops a later disconnection from calling give_up() on a socket that now
        // belongs to the receiver.
        handshaking.removeOne(socket);
        socket->disconnect(this);
        emit encrypted_connection(socket);
    });
    // A failed handshake ends in a disconnection too.
    connect(socket, &QSslSocket::disconnected, this, [this, socket] { give_up(socket); });
    QTimer::singleShot(HANDSHAKE_TIMEOUT_MS, socket, [this, socket] {
        if (handshaking.contains(socket))
            give_up(socket);
    });
    socket->startServerEncryption();
}

void WebTlsListener::give_up(QSslSocket *socket)
{
    // A socket already handed on or given up is not in the list. A second call, such as the
    // timeout after a disconnection, therefore does nothing.
    if (!handshaking.removeOne(socket))
        return;
    socket->disconnect(this);
    socket->abort();
    // Deletion is deferred because give_up() can run from within the socket's own disconnected
    // signal.
    socket->deleteLater();
}

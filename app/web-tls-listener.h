#ifndef WEB_TLS_LISTENER_H
#define WEB_TLS_LISTENER_H

#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>

#include <optional>

class QSslSocket;

// The web port's listener while the unit has a certificate: it runs each TLS handshake and
// hands the encrypted connection over for the WebSocket handshake. Handshakes in progress
// are capped and timed out, so that a flood of stalled ones can neither hold the unit's
// file descriptors nor its memory: past the cap, the oldest makes room.
class WebTlsListener : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr int MAX_HANDSHAKES = 32;
    static constexpr int HANDSHAKE_TIMEOUT_MS = 5000;

    // The server side's configuration from PEM files, or nothing with the reason in `why`.
    static std::optional<QSslConfiguration> load(const QString &cert_file,
                                                 const QString &key_file, QString *why);

    explicit WebTlsListener(const QSslConfiguration &config, QObject *parent = nullptr);
    int handshakes() const { return handshaking.size(); }

signals:
    // The socket is no longer this listener's: its receiver takes it over.
    void encrypted_connection(QSslSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void give_up(QSslSocket *socket);

    QSslConfiguration config;
    QList<QSslSocket *> handshaking; // oldest first
};

#endif

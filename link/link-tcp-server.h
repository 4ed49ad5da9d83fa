#ifndef LINK_TCP_SERVER_H
#define LINK_TCP_SERVER_H

#include <QTcpServer>

class LinkTls;

// The link's listener: while the link has a key, each accepted connection is a QSslSocket
// (not yet encrypting: the listening end decides on admission first); otherwise the plain
// socket QTcpServer makes.
class LinkTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    LinkTcpServer(const LinkTls &tls, QObject *parent = nullptr);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    const LinkTls &tls;
};

#endif

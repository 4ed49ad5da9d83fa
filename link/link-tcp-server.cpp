/*
 * Hands each accepted connection to QTcpServer's pending queue as a QSslSocket while the link has
 * a key, otherwise as QTcpServer's plain socket.
 */
#include "link-tcp-server.h"

#include <QSslSocket>

#include <unistd.h>

#include "link-tls.h"

LinkTcpServer::LinkTcpServer(const LinkTls &tls, QObject *parent)
    : QTcpServer(parent), tls(tls)
{
}

void LinkTcpServer::incomingConnection(qintptr descriptor)
{
    if (!tls.enabled()) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        // The descriptor is closed here so that a connection the socket could not take is not left
        // open.
        delete socket;
        ::close(int(descriptor));
        return;
    }
    addPendingConnection(socket);
}

#include "modbus-tcp-listener.h"

#include <QTcpSocket>

#include <QModbusTcpConnectionObserver>

#include <memory>

namespace {

class Observer : public QModbusTcpConnectionObserver
{
public:
    explicit Observer(ModbusTcpListener::Accept accept) : accept(std::move(accept)) {}
    bool acceptNewConnection(QTcpSocket *client) override { return accept(client); }

private:
    ModbusTcpListener::Accept accept;
};

} // namespace

ModbusTcpListener::ModbusTcpListener(Accept accept, Respond respond, QObject *parent)
    : QModbusTcpServer(parent), respond(std::move(respond))
{
    // Qt takes ownership of the observer.
    installConnectionObserver(new Observer(std::move(accept)));
}

QModbusResponse ModbusTcpListener::processRequest(const QModbusPdu &request)
{
    QByteArray pdu;
    pdu.append(char(request.functionCode()));
    pdu.append(request.data());
    const QByteArray answer = respond(pdu);
    if (answer.isEmpty())
        return QModbusResponse();
    if (answer.size() >= 2 && (quint8(answer[0]) & 0x80))
        return QModbusExceptionResponse(request.functionCode(),
                                        QModbusPdu::ExceptionCode(quint8(answer[1])));
    return QModbusResponse(QModbusPdu::FunctionCode(quint8(answer[0])), answer.mid(1));
}

// QModbusTcpServer frees each connection's buffer when its socket is destroyed, through a
// connection that its own teardown removes before the sockets, its grandchildren, go: the
// sockets still there are deleted first, while that connection holds.
ModbusTcpListener::~ModbusTcpListener()
{
    qDeleteAll(findChildren<QTcpSocket *>());
}

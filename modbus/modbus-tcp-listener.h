#ifndef MODBUS_TCP_LISTENER_H
#define MODBUS_TCP_LISTENER_H

#include <QModbusTcpServer>

#include <functional>

class QTcpSocket;

// Qt's Modbus/TCP server as the listener: it accepts the connections, asks `accept` about
// each before it reads a byte of it, and closes the refused ones. Its own reader of the
// stream gets nothing to read, since Modbus_server takes every byte first: Qt 5.15's reader
// checks no protocol id, answers only one unit id, takes a length of 0 as 65535 and never
// closes a connection whose length runs past the data. Should it ever get a request, it
// answers through `respond` as well.
class ModbusTcpListener : public QModbusTcpServer
{
    Q_OBJECT
public:
    using Accept = std::function<bool(QTcpSocket *)>;
    using Respond = std::function<QByteArray(const QByteArray &)>;

    ModbusTcpListener(Accept accept, Respond respond, QObject *parent = nullptr);
    ~ModbusTcpListener() override;

protected:
    QModbusResponse processRequest(const QModbusPdu &request) override;

private:
    Respond respond;
};

#endif

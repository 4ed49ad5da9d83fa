// A Modbus/TCP client's byte stream, cut into writes as the input says, sent over loopback to a
// Modbus_server in this process. Every request framed before the first malformed header must be
// answered, in order, with its transaction and unit ids and its function code; a malformed
// header must close the connection; a write must ask for eight 0/1 outputs.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "fuzz-input.h"
#include "modbus-frame-reader.h"
#include "modbus-server.h"

namespace {

// An input that takes longer than this to be answered is a finding.
constexpr qint64 kDeadlineMs = 3000;

Modbus_server *server = nullptr;
quint16 port = 0;

void wait_events()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void on_write(const QList<int> &gpo)
{
    FUZZ_CHECK(gpo.size() == 8);
    for (int v : gpo)
        FUZZ_CHECK(v == 0 || v == 1);
    // As the hub does: the outputs written are the states read next.
    modbus_state_t state;
    state.gpi = { 1, 0, 1, 0, 0, 0, 0, 1 };
    state.gpo = gpo;
    state.mode = 2;
    server->set_state(state);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_modbus_server";
    static char *argv[] = { name, nullptr };
    new QCoreApplication(argc, argv);
    fuzz_quiet();
    // Wakes the loop that waits for events, so that every wait below ends by its deadline.
    auto *tick = new QTimer;
    tick->start(20);
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    server = new Modbus_server;
    server->set_port(port);
    FUZZ_CHECK(server->port() == port);
    on_write({ 0, 0, 0, 0, 0, 0, 0, 0 });
    QObject::connect(server, &Modbus_server::write_gpo, on_write);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> reads = fuzz_reads(data, size);
    QByteArray stream;
    for (const QByteArray &read : reads)
        stream += read;
    ModbusFrameReader expect;
    const QList<ModbusFrameReader::Frame> requests = expect.feed(stream, 0);

    QElapsedTimer clock;
    clock.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    while (socket.state() != QAbstractSocket::ConnectedState && clock.elapsed() < kDeadlineMs)
        wait_events();
    FUZZ_CHECK(socket.state() == QAbstractSocket::ConnectedState);
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    for (const QByteArray &read : reads) {
        socket.write(read);
        socket.flush();
        QCoreApplication::processEvents();
    }

    ModbusFrameReader answers;
    QList<ModbusFrameReader::Frame> got;
    for (;;) {
        got += answers.feed(socket.readAll(), 0);
        FUZZ_CHECK(!answers.malformed());
        FUZZ_CHECK(got.size() <= requests.size());
        const bool closed = socket.state() == QAbstractSocket::UnconnectedState;
        if (closed || (got.size() == requests.size() && !expect.malformed()))
            break;
        FUZZ_CHECK(clock.elapsed() < kDeadlineMs);
        wait_events();
    }
    // A close is only for a malformed header; the answers before it may be cut by the reset.
    if (socket.state() == QAbstractSocket::UnconnectedState)
        FUZZ_CHECK(expect.malformed());
    else
        FUZZ_CHECK(got.size() == requests.size());
    for (int i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(got[i].transaction == requests[i].transaction);
        FUZZ_CHECK(got[i].unit == requests[i].unit);
        FUZZ_CHECK((quint8(got[i].pdu[0]) | 0x80) == (quint8(requests[i].pdu[0]) | 0x80));
    }

    socket.abort();
    while (server->connections() > 0 && clock.elapsed() < kDeadlineMs * 2)
        wait_events();
    FUZZ_CHECK(server->connections() == 0);
    return 0;
}

#include "serial.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "link-log.h"
#include "write-through.h"

namespace {
// Bytes from the link wait here while the line is slower than the peer's line (a lower
// baud rate, a stopped receiver); beyond this they are dropped instead of piling up.
constexpr qint64 kMaxUnsent = 4 * 1024 * 1024;
// The poll period bounds the delay this unit adds to every RS-232 byte.
constexpr int kPollMs = 10;
}

SerialServer::SerialServer(QString port_name)
{
    port.setPortName(port_name);
    port.setBaudRate(baud, QSerialPort::AllDirections);
    connect(&port, SIGNAL(readyRead()), this, SLOT(serial_read()));
    connect(&port, &QSerialPort::bytesWritten, this, &SerialServer::bytes_written);
    if (!port.open(QIODevice::ReadWrite)) {
        qCDebug(lc_link) << "Failed to open serial port for LTC";
        return;
    }
    // Linux numbers the pseudo-terminals' ends from major 136 (143 the last).
    struct stat st {};
    if (::fstat(int(port.handle()), &st) == 0 && S_ISCHR(st.st_mode))
        pty = major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    connect(&timer, SIGNAL(timeout()), this, SLOT(timer_timeout()));
    poll_grid.start();
}

bool SerialServer::set_baud(int b)
{
    baud = b;
    // A closed port takes any rate and applies it on opening; its failure to open is logged.
    if (!port.setBaudRate(baud, QSerialPort::AllDirections) && port.isOpen()) {
        qCWarning(lc_link) << "RS-232 port refused baud rate" << baud << port.errorString();
        return false;
    }
    return true;
}

bool SerialServer::set_parity(QSerialPort::Parity p)
{
    parity = p;
    if (!port.setParity(parity) && port.isOpen()) {
        qCWarning(lc_link) << "RS-232 port refused parity" << parity << port.errorString();
        return false;
    }
    return true;
}

bool SerialServer::refused(bool ok, const char *what)
{
    if (ok || !port.isOpen())
        return false;
    const QSerialPort::SerialPortError e = port.error();
    port.clearError();
    // A pseudo-terminal answers the modem-line requests with "not a tty" operations.
    if (e == QSerialPort::UnsupportedOperationError)
        return false;
    qCWarning(lc_link) << "RS-232 port refused" << what << port.errorString();
    return true;
}

bool SerialServer::set_data_bits(QSerialPort::DataBits bits)
{
    return !refused(port.setDataBits(bits), "data bits");
}

bool SerialServer::set_stop_bits(QSerialPort::StopBits bits)
{
    return !refused(port.setStopBits(bits), "stop bits");
}

bool SerialServer::set_flow_control(QSerialPort::FlowControl flow)
{
    return !refused(port.setFlowControl(flow), "flow control");
}

bool SerialServer::set_dtr(bool on)
{
    return !refused(port.setDataTerminalReady(on), "DTR");
}

bool SerialServer::set_rts(bool on)
{
    // Qt refuses RTS under hardware flow control, where the driver owns the line.
    if (port.flowControl() == QSerialPort::HardwareControl)
        return true;
    return !refused(port.setRequestToSend(on), "RTS");
}

bool SerialServer::set_break(bool on)
{
    return !refused(port.setBreakEnabled(on), "break");
}

void SerialServer::purge(bool received, bool unsent)
{
    if (!port.isOpen())
        return;
    if (received) {
        timer.stop();
        port.clear(QSerialPort::Input);
        port.readAll(); // what Qt had already read from the device
    }
    if (unsent)
        port.clear(QSerialPort::Output);
}

QSerialPort::PinoutSignals SerialServer::pinout()
{
    if (!port.isOpen())
        return QSerialPort::NoSignal;
    const QSerialPort::PinoutSignals lines = port.pinoutSignals();
    port.clearError();
    return lines;
}

qint64 SerialServer::unsent() const
{
    return port.bytesToWrite();
}

void SerialServer::send(QByteArray data)
{
    if (data.isEmpty() || !port.isOpen())
        return;
    if (port.bytesToWrite() > kMaxUnsent) {
        qCDebug(lc_link) << "RS-232 output full, dropped" << data.size();
        return;
    }
    write_through(port, port.handle(), FdKind::Tty, data);
}

// On: what waits is handed on now and a pending poll is cancelled, as every later report of
// the port is handed on at once. Off: what waits goes with the next poll.
void SerialServer::set_immediate(bool on)
{
    immediate = on;
    if (!port.isOpen())
        return;
    if (immediate) {
        timer.stop();
        timer_timeout();
    } else if (port.bytesAvailable() > 0) {
        arm_poll();
    }
}

// Normally reading is left to the poll, so that a chunk gathers everything of one period.
void SerialServer::serial_read()
{
    if (immediate)
        timer_timeout();
    else
        arm_poll();
}

// The poll runs only while bytes wait, so an idle line never wakes the unit. Its ticks keep
// to one 10 ms grid, as a free-running poll's would: a byte waits for the rest of the period
// it arrived in, not a whole period after it.
void SerialServer::arm_poll()
{
    if (timer.isActive())
        return;
    constexpr qint64 period_ns = kPollMs * 1000000LL;
    const qint64 left_ns = period_ns - poll_grid.nsecsElapsed() % period_ns;
    timer.start(int((left_ns + 500000) / 1000000));
}

// readAll() would size its result for a 16 KB read first and shrink it after.
void SerialServer::timer_timeout()
{
    const qint64 available = port.bytesAvailable();
    if (available == 0)
        return;
    chunk.resize(int(available));
    chunk.resize(int(qMax<qint64>(0, port.read(chunk.data(), available))));
    emit serial_data(chunk);
}

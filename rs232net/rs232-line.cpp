/*
 * Translates Rs232Line's QSerialPort settings to and from the numeric codes carried by RFC 2217
 * COM-PORT commands. Parity and stop bits go both ways; flow control and modem lines go outward
 * only. The decoders set `ok` to say whether the code was in range and return a default when it
 * was not.
 */
#include "rs232-line.h"

namespace rfc2217 {

quint8 parity_code(QSerialPort::Parity parity)
{
    switch (parity) {
    case QSerialPort::OddParity:
        return 2;
    case QSerialPort::EvenParity:
        return 3;
    case QSerialPort::MarkParity:
        return 4;
    case QSerialPort::SpaceParity:
        return 5;
    // Any other value, NoParity included, maps to 1.
    default:
        return 1;
    }
}

QSerialPort::Parity parity_of(quint8 code, bool *ok)
{
    // Indexed by code minus one, so code 1 gives NoParity and code 5 SpaceParity; the range check
    // keeps code 0 from reading before the table.
    static const QSerialPort::Parity table[] = { QSerialPort::NoParity, QSerialPort::OddParity,
                                                 QSerialPort::EvenParity, QSerialPort::MarkParity,
                                                 QSerialPort::SpaceParity };
    *ok = code >= 1 && code <= 5;
    return *ok ? table[code - 1] : QSerialPort::NoParity;
}

quint8 stop_code(QSerialPort::StopBits stop)
{
    switch (stop) {
    case QSerialPort::TwoStop:
        return 2;
    case QSerialPort::OneAndHalfStop:
        return 3;
    default:
        return 1;
    }
}

QSerialPort::StopBits stop_of(quint8 code, bool *ok)
{
    *ok = code >= 1 && code <= 3;
    // Code 1 and any out-of-range code both return OneStop; only `ok` tells them apart.
    if (code == 2)
        return QSerialPort::TwoStop;
    if (code == 3)
        return QSerialPort::OneAndHalfStop;
    return QSerialPort::OneStop;
}

quint8 flow_code(QSerialPort::FlowControl flow)
{
    switch (flow) {
    case QSerialPort::SoftwareControl:
        return 2;
    case QSerialPort::HardwareControl:
        return 3;
    default:
        return 1;
    }
}

quint8 modem_state(QSerialPort::PinoutSignals lines)
{
    // Only the upper nibble is set, e.g. carrier and CTS up give 0x90; the delta nibble is left
    // for the server to fill in.
    quint8 bits = 0;
    if (lines & QSerialPort::DataCarrierDetectSignal)
        bits |= 0x80;
    if (lines & QSerialPort::RingIndicatorSignal)
        bits |= 0x40;
    if (lines & QSerialPort::DataSetReadySignal)
        bits |= 0x20;
    if (lines & QSerialPort::ClearToSendSignal)
        bits |= 0x10;
    return bits;
}

} // namespace rfc2217

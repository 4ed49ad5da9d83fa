#ifndef RS232_LINE_H
#define RS232_LINE_H

#include <QMetaType>
#include <QSerialPort>
#include <QtGlobal>

// The settings of the RS-232 line that a network client may change, and their RFC 2217
// codes. For a code outside a table's range, `ok` is set false.
struct Rs232Line
{
    qint32 baud = 115200;
    QSerialPort::DataBits data_bits = QSerialPort::Data8;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::StopBits stop_bits = QSerialPort::OneStop;
    QSerialPort::FlowControl flow = QSerialPort::NoFlowControl;
    bool dtr = true;
    bool rts = true;
    bool brk = false;

    bool operator==(const Rs232Line &o) const
    {
        return baud == o.baud && data_bits == o.data_bits && parity == o.parity
            && stop_bits == o.stop_bits && flow == o.flow && dtr == o.dtr && rts == o.rts
            && brk == o.brk;
    }
    bool operator!=(const Rs232Line &o) const { return !(*this == o); }
};

namespace rfc2217 {
// SET-PARITY: 1 none, 2 odd, 3 even, 4 mark, 5 space.
quint8 parity_code(QSerialPort::Parity parity);
QSerialPort::Parity parity_of(quint8 code, bool *ok);
// SET-STOPSIZE: 1 one, 2 two, 3 one and a half.
quint8 stop_code(QSerialPort::StopBits stop);
QSerialPort::StopBits stop_of(quint8 code, bool *ok);
// SET-CONTROL's outbound flow values: 1 none, 2 XON/XOFF, 3 hardware.
quint8 flow_code(QSerialPort::FlowControl flow);
// NOTIFY-MODEMSTATE's state bits (CD 0x80, RI 0x40, DSR 0x20, CTS 0x10), without the deltas.
quint8 modem_state(QSerialPort::PinoutSignals lines);
} // namespace rfc2217

Q_DECLARE_METATYPE(Rs232Line)

#endif

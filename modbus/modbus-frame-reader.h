#ifndef MODBUS_FRAME_READER_H
#define MODBUS_FRAME_READER_H

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// Modbus/TCP framing of one client's byte stream: each request is the 7-byte MBAP header
// (transaction id, protocol id 0, length of what follows, unit id) and the PDU.
//
// A header that cannot start a request (protocol id other than 0, a length of 0 or 1, which
// leaves no function code, or more than 254, past the largest PDU) makes the stream
// malformed: no frame is taken from it after that, and the connection is to be closed, as
// nothing tells where the next request would start. At most one unfinished frame (260 bytes)
// is held, however many bytes arrive.
class ModbusFrameReader
{
public:
    static constexpr int HEADER = 7;
    static constexpr int MAX_PDU = 253;
    static constexpr int MAX_FRAME = HEADER + MAX_PDU;

    struct Frame
    {
        quint16 transaction = 0;
        quint8 unit = 0;
        QByteArray pdu;
    };

    // The whole frames completed by `bytes`, in order. `now_ms` is a monotonic clock, kept
    // for the age of an unfinished frame.
    QList<Frame> feed(const QByteArray &bytes, qint64 now_ms);

    bool malformed() const { return broken; }
    // True while part of a frame waits for the rest.
    bool pending() const { return !buffer.isEmpty(); }
    // When the first byte of the unfinished frame arrived.
    qint64 pending_since_ms() const { return started_ms; }

    // The frame answering `transaction` for `unit` with `pdu`.
    static QByteArray frame(quint16 transaction, quint8 unit, const QByteArray &pdu);

private:
    QByteArray buffer; // the unfinished frame, at most MAX_FRAME bytes
    int needed = HEADER; // the size `buffer` grows to before it is whole
    qint64 started_ms = 0;
    bool broken = false;
};

#endif

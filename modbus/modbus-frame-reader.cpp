/*
 * Cuts one client's Modbus/TCP byte stream into whole requests and builds the framed answers.
 * feed() first collects the 7 header bytes, then checks the header and sets the full frame size
 * from its length field. It then collects the rest and hands out the PDU with its transaction and
 * unit ids. The reader keeps its partial frame and its malformed flag between calls, so the bytes
 * of one connection must all pass through the same reader, in order.
 */
#include "modbus-frame-reader.h"

namespace {

// Big-endian 16-bit field at pos; the caller has already made sure both bytes are there.
quint16 u16(const QByteArray &b, int pos)
{
    return quint16((quint8(b[pos]) << 8) | quint8(b[pos + 1]));
}

} // namespace

QList<ModbusFrameReader::Frame> ModbusFrameReader::feed(const QByteArray &bytes, qint64 now_ms)
{
    QList<Frame> frames;
    int pos = 0;
    while (!broken && pos < bytes.size()) {
        if (buffer.isEmpty())
            started_ms = now_ms;
        // Never takes past `needed`, so the buffer stays within one frame and the rest of `bytes`
        // starts the next one.
        const int take = qMin(needed - buffer.size(), bytes.size() - pos);
        buffer.append(bytes.constData() + pos, take);
        pos += take;
        if (buffer.size() < needed)
            break;
        if (needed == HEADER) {
            const quint16 protocol = u16(buffer, 2);
            const int length = u16(buffer, 4);
            if (protocol != 0 || length < 2 || length > MAX_PDU + 1) {
                broken = true;
                buffer.clear();
                break;
            }
            // The length covers the unit id and the PDU: a length of 6 gives needed 12, a 5-byte
            // PDU.
            needed = HEADER + length - 1;
            continue;
        }
        frames.append({ u16(buffer, 0), quint8(buffer[6]), buffer.mid(HEADER) });
        buffer.clear();
        needed = HEADER;
    }
    return frames;
}

QByteArray ModbusFrameReader::frame(quint16 transaction, quint8 unit, const QByteArray &pdu)
{
    // The unit id counts in the length, so a 5-byte PDU gives 6 and a 12-byte frame.
    const int length = pdu.size() + 1;
    QByteArray out;
    out.reserve(HEADER + pdu.size());
    out.append(char(transaction >> 8));
    out.append(char(transaction & 0xFF));
    out.append(char(0));
    out.append(char(0));
    out.append(char(length >> 8));
    out.append(char(length & 0xFF));
    out.append(char(unit));
    out.append(pdu);
    return out;
}

/*
 * Checks a framing codec on messages of bytes: encode_7391 puts a message between two 0x05 and two
 * 0x06 marker bytes, with a two-byte length and a two-byte check in 7-bit groups whose bit 7 is
 * set, and escapes bytes 0x04 to 0x0B; decode_7391 undoes this and get_payload_len_7391 reads the
 * length. The helpers encode into a worst-case buffer cut to the returned size, and decode from
 * exact-size heap copies while standard output is captured. The tests cover fixed examples, every
 * byte value, each one-byte change, every truncation, a length field that lies, odd escape
 * sequences and length reading.
 */
#include <QtTest>

#include <vector>

#include "codec-7391.h"
#include "stdout-capture.h"

namespace {
QByteArray encode(const QByteArray &message)
{
    // Worst case: every byte escaped into two, plus 8 bytes of markers, length and check.
    QByteArray frame(2 * message.size() + 8, '\0');
    frame.resize(encode_7391(message.constData(), message.size(), frame.data()));
    return frame;
}

struct Decoded
{
    // Message length on success; 0 or a negative DECODE_7391 code otherwise.
    int result;
    QByteArray message;
    // The codec reports through its result only; whatever it printed is caught here.
    QByteArray output;
};

// Exact-size heap copies, so a read or write outside the given bytes is caught.
Decoded decode(const QByteArray &frame)
{
    const std::vector<char> in(frame.begin(), frame.end());
    // A frame holds at most size - 8 payload bytes; frames under 8 bytes get an empty buffer.
    std::vector<char> out(size_t(qMax(frame.size() - 8, 0)));
    StdoutCapture capture;
    Decoded decoded;
    decoded.result = decode_7391(in.data(), out.data(), int(in.size()));
    decoded.output = capture.finish();
    // A negative result gives an empty message.
    decoded.message = QByteArray(out.data(), qMax(decoded.result, 0));
    return decoded;
}
} // namespace

class tst_Codec7391 : public QObject
{
    Q_OBJECT
private slots:
    void examples_data();
    void examples();
    void stuffing_data();
    void stuffing();
    void all_escaped_message();
    void changed_byte_data();
    void changed_byte();
    void truncated_data();
    void truncated();
    void length_field_ignored();
    void unstuffing_quirks_data();
    void unstuffing_quirks();
    void payload_len_data();
    void payload_len();
};

void tst_Codec7391::examples_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("frame");
    // The check makes the sum of the bytes from index 2 to the check come to a multiple of 16384:
    // here 0x80 + 0x80 = 256, so check = 16128, low group 0 (0x80) and high group 126 (0xFE).
    QTest::newRow("empty") << QByteArray() << QByteArray::fromHex("0505808080FE0606");
    QTest::newRow("00") << QByteArray::fromHex("00") << QByteArray::fromHex("05058180 00 FFFD0606");
    QTest::newRow("01 00") << QByteArray::fromHex("0100") << QByteArray::fromHex("05058280 0100 FDFD0606");
    // 0x04 is escaped as 0x04 followed by 0x04 + 8 = 0x0C, and the length field still says 2.
    QTest::newRow("04 00") << QByteArray::fromHex("0400") << QByteArray::fromHex("05058280 040C00 EEFD0606");
    QTest::newRow("output command") << QByteArray::fromHex("050100000000000000")
                                    << QByteArray::fromHex("05058980 040D0100000000000000 E5FD0606");
    QTest::newRow("input report") << QByteArray::fromHex("030100010000000001")
                                  << QByteArray::fromHex("05058980 030100010000000001 F1FD0606");
}

void tst_Codec7391::examples()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, frame);
    QCOMPARE(encode(message), frame);
    const Decoded decoded = decode(frame);
    QCOMPARE(decoded.result, message.size());
    QCOMPARE(decoded.message, message);
    QCOMPARE(decoded.output, QByteArray());
}

void tst_Codec7391::stuffing_data()
{
    QTest::addColumn<int>("byte");
    for (int b = 0; b <= 0xFF; ++b)
        QTest::addRow("%02x", b) << b;
}

// Only 0x04..0x0B are escaped, so markers appear in a frame as markers only.
void tst_Codec7391::stuffing()
{
    QFETCH(int, byte);
    const QByteArray message(3, char(byte));
    const QByteArray frame = encode(message);
    const bool escaped = byte >= 0x04 && byte <= 0x0B;
    // A 3-byte message gives 2 + 2 + 3 + 2 + 2 = 11 bytes; escaping doubles the payload to 6,
    // giving 14.
    QCOMPARE(frame.size(), escaped ? 14 : 11);
    if (escaped)
        QCOMPARE(frame.mid(4, 2), QByteArray::fromHex("04") + char(byte + 8));
    // Length and check bytes have bit 7 set, so they can never equal 0x05 or 0x06.
    QCOMPARE(frame.count('\x05'), 2);
    QCOMPARE(frame.count('\x06'), 2);
    QCOMPARE(decode(frame).message, message);
}

void tst_Codec7391::all_escaped_message()
{
    const QByteArray message = QByteArray::fromHex("040506070809 0A0B04");
    const QByteArray frame = encode(message);
    // All 9 bytes escaped: 18 + 8 = 26, while the length field gives the 9 unescaped bytes.
    QCOMPARE(frame.size(), 26);
    QCOMPARE(get_payload_len_7391(frame.constData()), 9);
    QCOMPARE(decode(frame).message, message);
}

void tst_Codec7391::changed_byte_data()
{
    QTest::addColumn<QByteArray>("frame");
    const QList<QByteArray> messages = { QByteArray(), QByteArray::fromHex("050100000000000000"),
                                         QByteArray::fromHex("02312E3200") };
    for (const QByteArray &message : messages) {
        const QByteArray good = encode(message);
        // Every byte from the length field through the check-high byte.
        for (int offset = 2; offset < good.size() - 2; ++offset) {
            // Adding 0x80 flips only bit 7; adding 0xFF takes one off the byte.
            for (int delta : { 1, 0x80, 0xFF }) {
                QByteArray bad = good;
                bad[offset] = char(bad.at(offset) + delta);
                QTest::addRow("%s offset %d +%d", message.toHex().constData(), offset, delta) << bad;
            }
        }
    }
}

void tst_Codec7391::changed_byte()
{
    QFETCH(QByteArray, frame);
    const Decoded decoded = decode(frame);
    QCOMPARE(decoded.result, DECODE_7391_BAD_CHECK);
    QCOMPARE(decoded.message, QByteArray());
    QCOMPARE(decoded.output, QByteArray());
}

void tst_Codec7391::truncated_data()
{
    QTest::addColumn<QByteArray>("frame");
    const QByteArray good = encode(QByteArray::fromHex("050100000000000000"));
    for (int len = 0; len < good.size(); ++len)
        QTest::addRow("first %d bytes", len) << good.left(len);
    QTest::newRow("markers only") << QByteArray::fromHex("05050606");
}

// A piece of a frame never yields a message and never makes the decoder read past it.
void tst_Codec7391::truncated()
{
    QFETCH(QByteArray, frame);
    const Decoded decoded = decode(frame);
    // Under 4 bytes gives 0; from 4 bytes on, including the 4 marker bytes alone, the check fails.
    QCOMPARE(decoded.result, frame.size() < 4 ? 0 : DECODE_7391_BAD_CHECK);
    QCOMPARE(decoded.message, QByteArray());
    QCOMPARE(decoded.output, QByteArray());
}

void tst_Codec7391::length_field_ignored()
{
    QByteArray frame = encode(QByteArray::fromHex("030100010000000001"));
    // Claim 5 bytes and repair the check so only the length disagrees.
    frame[2] = char(0x85);
    // The zero bytes of the message add nothing, so only 03, 01, 01, 01 join the new length and
    // high length byte in the sum.
    const int sum = 0x85 + 0x80 + 0x03 + 0x01 + 0x01 + 0x01;
    const int check = (16384 - sum) % 16384;
    frame[frame.size() - 4] = char(0x80 | (check & 0x7F));
    frame[frame.size() - 3] = char(0x80 | ((check >> 7) & 0x7F));
    // All 9 bytes come back although the field now claims 5.
    QCOMPARE(decode(frame).message, QByteArray::fromHex("030100010000000001"));
}

void tst_Codec7391::unstuffing_quirks_data()
{
    QTest::addColumn<QByteArray>("stuffed");
    QTest::addColumn<QByteArray>("message");
    // A trailing escape is dropped with nothing after it.
    QTest::newRow("escape at the end") << QByteArray::fromHex("0104") << QByteArray::fromHex("01");
    QTest::newRow("two escapes") << QByteArray::fromHex("04040D") << QByteArray::fromHex("05");
    // 0x01 - 8 wraps to 0xF9.
    QTest::newRow("escape before low byte") << QByteArray::fromHex("0401") << QByteArray::fromHex("F9");
}

// The decoder unstuffs whatever it is given; build such frames with a valid check.
void tst_Codec7391::unstuffing_quirks()
{
    QFETCH(QByteArray, stuffed);
    QFETCH(QByteArray, message);
    // The length byte is the stuffed size, which is at most 3 here and fits the low group.
    QByteArray frame = QByteArray::fromHex("0505") + char(0x80 | stuffed.size()) + char(0x80) + stuffed;
    int sum = 0;
    for (int k = 2; k < frame.size(); ++k)
        sum += static_cast<unsigned char>(frame.at(k));
    // The inner % keeps the result in 0..16383 when sum is 0 or a multiple of 16384.
    const int check = (16384 - sum % 16384) % 16384;
    frame += char(0x80 | (check & 0x7F));
    frame += char(0x80 | ((check >> 7) & 0x7F));
    frame += QByteArray::fromHex("0606");
    QCOMPARE(decode(frame).message, message);
}

void tst_Codec7391::payload_len_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("length");
    QTest::newRow("9") << QByteArray::fromHex("05058980") << 9;
    // Both groups at 127: 127 + 127 * 128 = 16383.
    QTest::newRow("largest") << QByteArray::fromHex("0505FFFF") << 16383;
    QTest::newRow("high group only") << QByteArray::fromHex("05058081") << 128;
    // Bit 7 is not required: 0x03 and 0x01 still read as 3 + 1 * 128 = 131.
    QTest::newRow("bit 7 clear") << QByteArray::fromHex("05050301") << 131;
}

void tst_Codec7391::payload_len()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, length);
    QCOMPARE(get_payload_len_7391(frame.constData()), length);
}

QTEST_GUILESS_MAIN(tst_Codec7391)
#include "tst_codec7391.moc"

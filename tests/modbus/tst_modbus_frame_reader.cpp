/*
 * Checks ModbusFrameReader, which splits a Modbus TCP byte stream into frames of transaction id,
 * unit id and PDU. feed takes the next chunk and a time in milliseconds and returns the frames
 * completed by it. malformed() latches on a bad header, after which nothing more is read.
 * pending() tells whether part of a frame is buffered, and pending_since_ms() gives the time
 * passed with that frame's first byte. The static frame() builds the header for an outgoing PDU.
 */
#include <QtTest>

#include "modbus-frame-reader.h"
#include "test-helpers.h"

class TestModbusFrameReader : public QObject
{
    Q_OBJECT
private slots:
    void feed_data();
    void feed();
    void bytes_after_a_malformed_header_are_not_read();
    void pending_since_first_byte();
    void frame();
};

void TestModbusFrameReader::feed_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("frames"); // "transaction unit pdu" in hex
    QTest::addColumn<bool>("malformed");
    QTest::addColumn<bool>("pending");

    QTest::newRow("one request") << hex("0001 0000 0006 01 03 0000 0001")
                                 << QStringList{ "0001 01 0300000001" } << false << false;
    QTest::newRow("two requests") << hex("0001 0000 0006 FF 03 0000 0001 ABCD 0000 0002 00 07")
                                  << QStringList{ "0001 ff 0300000001", "abcd 00 07" } << false
                                  << false;
    QTest::newRow("header only") << hex("0001 0000 0006 01") << QStringList() << false << true;
    // Length 0x10 asks for 16 bytes after the length field but only 6 follow, so the frame waits
    // as pending.
    QTest::newRow("length past the data") << hex("0001 0000 0010 01 03 0000 0001")
                                          << QStringList() << false << true;
    // Any protocol id other than 0 marks the stream malformed.
    QTest::newRow("protocol id 1") << hex("0001 0001 0006 01 03 0000 0001") << QStringList()
                                   << true << false;
    QTest::newRow("protocol id 0xFFFF") << hex("0001 FFFF 0002 01 03") << QStringList() << true
                                        << false;
    // Length counts the unit byte and the PDU, so 0 and 1 leave no function code and are
    // malformed.
    QTest::newRow("length 0") << hex("0001 0000 0000 01") << QStringList() << true << false;
    QTest::newRow("length 1") << hex("0001 0000 0001 01 03") << QStringList() << true << false;
    // 255 is rejected while 254 is accepted and leaves a 253-byte PDU.
    QTest::newRow("length 255") << hex("0001 0000 00FF 01") + QByteArray(254, 'x')
                                << QStringList() << true << false;
    QTest::newRow("length 254") << hex("0001 0000 00FE 05") + QByteArray(253, 'x')
                                << QStringList{ QString::fromLatin1("0001 05 " + QByteArray(253, 'x').toHex()) } << false
                                << false;
    // The good frame still comes out before the malformed header behind it.
    QTest::newRow("good, then malformed") << hex("0001 0000 0002 01 07 0002 0005 0002 01 07")
                                          << QStringList{ "0001 01 07" } << true << false;
    QTest::newRow("good, then part of one") << hex("0001 0000 0002 01 07 0002 00")
                                            << QStringList{ "0001 01 07" } << false << true;
}

void TestModbusFrameReader::feed()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, frames);
    QFETCH(bool, malformed);
    QFETCH(bool, pending);
    // However the stream is cut, the same frames come out.
    for (int cut : { 1, 2, 7, 64, stream.size() }) {
        ModbusFrameReader reader;
        QStringList got;
        for (int pos = 0; pos < stream.size(); pos += cut) {
            for (const ModbusFrameReader::Frame &f : reader.feed(stream.mid(pos, cut), pos)) {
                got << QStringLiteral("%1 %2 %3")
                           .arg(f.transaction, 4, 16, QLatin1Char('0'))
                           .arg(f.unit, 2, 16, QLatin1Char('0'))
                           .arg(QString::fromLatin1(f.pdu.toHex()));
            }
        }
        QCOMPARE(got, frames);
        QCOMPARE(reader.malformed(), malformed);
        QCOMPARE(reader.pending(), pending);
    }
}

void TestModbusFrameReader::bytes_after_a_malformed_header_are_not_read()
{
    ModbusFrameReader reader;
    QVERIFY(reader.feed(hex("0001 0007 0002 01 07"), 0).isEmpty());
    QVERIFY(reader.malformed());
    // Even a well-formed frame after the bad header yields nothing and is not held as pending.
    QVERIFY(reader.feed(hex("0001 0000 0002 01 07"), 1).isEmpty());
    QVERIFY(!reader.pending());
}

void TestModbusFrameReader::pending_since_first_byte()
{
    ModbusFrameReader reader;
    // The reported time is that of the partial frame's first byte, 100, not of the later chunk at
    // 200.
    reader.feed(hex("0001 0000"), 100);
    reader.feed(hex("0002 01"), 200);
    QCOMPARE(reader.pending_since_ms(), qint64(100));
    // The frame completes at 07; the three bytes after it start a new header, so pending_since_ms
    // becomes 300.
    QCOMPARE(reader.feed(hex("07 0002 00"), 300).size(), 1);
    QCOMPARE(reader.pending_since_ms(), qint64(300));
}

void TestModbusFrameReader::frame()
{
    // Length 5 is the unit byte plus the four-byte PDU, and the protocol id is 0.
    QCOMPARE(ModbusFrameReader::frame(0x1234, 0xFF, hex("03 02 0042")).toHex(' '),
             hex("1234 0000 0005 FF 03 02 0042").toHex(' '));
}

QTEST_APPLESS_MAIN(TestModbusFrameReader)
#include "tst_modbus_frame_reader.moc"

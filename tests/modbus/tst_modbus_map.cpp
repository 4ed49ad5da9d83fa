/*
 * Tests ModbusMap::answer, which turns a request PDU and a modbus_state_t snapshot into a reply
 * PDU and, for accepted writes, the new list of output states. sample gives a fixed state in which
 * only mode varies between rows. The rows cover reads of coils (the outputs), discrete inputs, one
 * holding register and six input registers, and writes that the rows accept only in mode 2. They
 * also cover the exception replies 01 illegal function, 02 illegal address and 03 illegal value,
 * and device identification replies built by identification(). Further slots check how input
 * states are packed, an empty request, a default state and a long revision string.
 */
#include <QtTest>

#include "modbus-map.h"
#include "test-helpers.h"

namespace {

// Inputs 1, 3, 4 and 8 on (0x8D), outputs 2 and 7 on (0x42), link up, safe state active.
modbus_state_t sample(int mode)
{
    modbus_state_t s;
    s.gpi = { 1, 0, 1, 1, 0, 0, 0, 1 };
    s.gpo = { 0, 1, 0, 0, 0, 0, 1, 0 };
    s.link = 1;
    s.rs232_link = 0;
    s.mode = mode;
    s.failsafe = 1;
    return s;
}

// Renders a state list as digits, so {0,1,0,0} becomes 0100 and expected outputs can be written as
// strings.
QString states(const QList<int> &list)
{
    QString text;
    for (int v : list)
        text += QString::number(v);
    return text;
}

const QByteArray kRevision = "1.9-test";

// Expected identification reply: the given head, the object count, then each object as id, length
// byte and value taken from values by id.
QByteArray identification(const char *head, const QList<int> &objects)
{
    const QByteArray values[] = { "Tolvane", "tolvane", kRevision };
    QByteArray pdu = hex(head) + char(objects.size());
    for (int id : objects)
        pdu += char(id) + QByteArray(1, char(values[id].size())) + values[id];
    return pdu;
}

} // namespace

class TestModbusMap : public QObject
{
    Q_OBJECT
private slots:
    void answer_data();
    void answer();
    void bit_fields_data();
    void bit_fields();
    void empty_request_is_not_answered();
    void writes_refused_until_a_mode_is_known();
    void long_revision_is_cut();
};

void TestModbusMap::answer_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("gpo"); // the outputs of an accepted write, empty for none

    // Read coils (1): outputs 1-8.
    QTest::newRow("coils all") << hex("01 0000 0008") << 2 << hex("01 01 42") << "";
    QTest::newRow("coils in server mode") << hex("01 0000 0008") << 1 << hex("01 01 42") << "";
    // The first requested coil lands in bit 0, so coil 2, which is on, reads 01.
    QTest::newRow("coil 2") << hex("01 0001 0001") << 2 << hex("01 01 01") << "";
    QTest::newRow("coil 8") << hex("01 0007 0001") << 2 << hex("01 01 00") << "";
    // Outputs 2 to 7 are 1,0,0,0,0,1, packed from bit 0 as 0x21; reads work in mode 0 too.
    QTest::newRow("coils 2-7") << hex("01 0001 0006") << 0 << hex("01 01 21") << "";
    QTest::newRow("coil 9") << hex("01 0008 0001") << 2 << hex("81 02") << "";
    QTest::newRow("coils 8-9") << hex("01 0007 0002") << 2 << hex("81 02") << "";
    QTest::newRow("coil 65536") << hex("01 FFFF 0001") << 2 << hex("81 02") << "";
    QTest::newRow("coils quantity 0") << hex("01 0000 0000") << 2 << hex("81 03") << "";
    // 2000 coils passes the quantity check but runs past output 8, so 02; 2001 and 0 fail the
    // quantity check with 03.
    QTest::newRow("coils quantity 2000") << hex("01 0000 07D0") << 2 << hex("81 02") << "";
    QTest::newRow("coils quantity 2001") << hex("01 0000 07D1") << 2 << hex("81 03") << "";
    // Requests shorter or longer than five bytes give 03.
    QTest::newRow("coils short") << hex("01 0000 00") << 2 << hex("81 03") << "";
    QTest::newRow("coils long") << hex("01 0000 0008 00") << 2 << hex("81 03") << "";

    // Read discrete inputs (2): inputs 1-8.
    QTest::newRow("inputs all") << hex("02 0000 0008") << 2 << hex("02 01 8D") << "";
    // Inputs 3 to 5 are 1,1,0, giving 0x03.
    QTest::newRow("inputs 3-5") << hex("02 0002 0003") << 1 << hex("02 01 03") << "";
    QTest::newRow("input 8") << hex("02 0007 0001") << 2 << hex("02 01 01") << "";
    QTest::newRow("input 9") << hex("02 0008 0001") << 2 << hex("82 02") << "";
    QTest::newRow("inputs quantity 0") << hex("02 0000 0000") << 2 << hex("82 03") << "";
    // Start address 10 is already out of range, yet the answer is 03, so quantity is checked
    // before address.
    QTest::newRow("inputs quantity 2001") << hex("02 0009 07D1") << 2 << hex("82 03") << "";

    // Read holding registers (3): register 0 only.
    QTest::newRow("holding 0") << hex("03 0000 0001") << 2 << hex("03 02 0042") << "";
    QTest::newRow("holding 0-1") << hex("03 0000 0002") << 2 << hex("83 02") << "";
    QTest::newRow("holding 1") << hex("03 0001 0001") << 2 << hex("83 02") << "";
    QTest::newRow("holding quantity 0") << hex("03 0000 0000") << 2 << hex("83 03") << "";
    // 125 passes the quantity check but runs past register 0, so 02; 126 fails the quantity check
    // with 03.
    QTest::newRow("holding quantity 125") << hex("03 0000 007D") << 2 << hex("83 02") << "";
    QTest::newRow("holding quantity 126") << hex("03 0000 007E") << 2 << hex("83 03") << "";
    QTest::newRow("holding short") << hex("03 0000") << 2 << hex("83 03") << "";

    // Read input registers (4): 0-5.
    QTest::newRow("registers all") << hex("04 0000 0006") << 2
                                   << hex("04 0C 008D 0042 0001 0000 0002 0001") << "";
    QTest::newRow("registers in client mode") << hex("04 0000 0006") << 0
                                              << hex("04 0C 008D 0042 0001 0000 0000 0001") << "";
    QTest::newRow("register 5") << hex("04 0005 0001") << 2 << hex("04 02 0001") << "";
    QTest::newRow("register 4 in server mode") << hex("04 0004 0001") << 1 << hex("04 02 0001")
                                               << "";
    QTest::newRow("register 6") << hex("04 0006 0001") << 2 << hex("84 02") << "";
    QTest::newRow("registers 0-6") << hex("04 0000 0007") << 2 << hex("84 02") << "";
    QTest::newRow("registers quantity 0") << hex("04 0000 0000") << 2 << hex("84 03") << "";
    QTest::newRow("registers quantity 126") << hex("04 0000 007E") << 2 << hex("84 03") << "";

    // Write single coil (5).
    QTest::newRow("coil 4 on") << hex("05 0003 FF00") << 2 << hex("05 0003 FF00") << "01010010";
    QTest::newRow("coil 2 off") << hex("05 0001 0000") << 2 << hex("05 0001 0000") << "00000010";
    // A write that changes nothing still reports the output list.
    QTest::newRow("coil 2 on, unchanged") << hex("05 0001 FF00") << 2 << hex("05 0001 FF00")
                                          << "01000010";
    QTest::newRow("coil in server mode") << hex("05 0003 FF00") << 1 << hex("85 01") << "";
    QTest::newRow("coil in client mode") << hex("05 0003 FF00") << 0 << hex("85 01") << "";
    // Only FF00 and 0000 are valid coil values; any other gives 03.
    QTest::newRow("coil value 0x0001") << hex("05 0003 0001") << 2 << hex("85 03") << "";
    QTest::newRow("coil value 0x00FF") << hex("05 0003 00FF") << 2 << hex("85 03") << "";
    // Value and address errors come before the mode refusal: 0xFFFF in server mode gives 03, coil
    // 9 in server mode gives 02, not 01.
    QTest::newRow("coil value 0xFFFF in server mode") << hex("05 0003 FFFF") << 1 << hex("85 03")
                                                      << "";
    QTest::newRow("coil 9") << hex("05 0008 FF00") << 2 << hex("85 02") << "";
    QTest::newRow("coil 9 in server mode") << hex("05 0008 FF00") << 1 << hex("85 02") << "";
    // A bad value at a bad address gives 03, so for this function the value is checked before the
    // address.
    QTest::newRow("coil 9, bad value") << hex("05 0008 1234") << 2 << hex("85 03") << "";
    QTest::newRow("coil short") << hex("05 0003 FF") << 2 << hex("85 03") << "";

    // Write multiple coils (15).
    QTest::newRow("coils all on") << hex("0F 0000 0008 01 FF") << 2 << hex("0F 0000 0008")
                                  << "11111111";
    // Coils 3 to 5 take 1,0,1 from the low bits of 0x05, turning 01000010 into 01101010.
    QTest::newRow("coils 3-5") << hex("0F 0002 0003 01 05") << 2 << hex("0F 0002 0003")
                               << "01101010";
    // One coil uses only bit 0 of the data byte; the other set bits are padding and leave outputs
    // 1 to 7 alone.
    QTest::newRow("coil 8, padding bits set") << hex("0F 0007 0001 01 FF") << 2
                                              << hex("0F 0007 0001") << "01000011";
    QTest::newRow("coils in server mode") << hex("0F 0000 0008 01 FF") << 1 << hex("8F 01") << "";
    // The byte count must equal the quantity rounded up to whole bytes and match the data that
    // follows.
    QTest::newRow("coils byte count too big") << hex("0F 0000 0008 02 FF 00") << 2
                                              << hex("8F 03") << "";
    QTest::newRow("coils byte count too small") << hex("0F 0000 0009 01 FF") << 2
                                                << hex("8F 03") << "";
    QTest::newRow("coils data missing") << hex("0F 0000 0008 01") << 2 << hex("8F 03") << "";
    QTest::newRow("coils data left over") << hex("0F 0000 0008 01 FF 00") << 2 << hex("8F 03")
                                          << "";
    QTest::newRow("coils quantity 0") << hex("0F 0000 0000 00") << 1 << hex("8F 03") << "";
    // Nine coils with a matching byte count of 2 pass those checks but run past output 8, so 02.
    QTest::newRow("coils 9") << hex("0F 0000 0009 02 FF 01") << 2 << hex("8F 02") << "";
    QTest::newRow("coils 8-9 in server mode") << hex("0F 0007 0002 01 03") << 1 << hex("8F 02")
                                              << "";
    QTest::newRow("coils no byte count") << hex("0F 0000 0008") << 2 << hex("8F 03") << "";

    // Write single register (6).
    QTest::newRow("register 0xA5") << hex("06 0000 00A5") << 2 << hex("06 0000 00A5")
                                   << "10100101";
    QTest::newRow("register 0") << hex("06 0000 0000") << 2 << hex("06 0000 0000") << "00000000";
    QTest::newRow("register in server mode") << hex("06 0000 00A5") << 1 << hex("86 01") << "";
    // A value above 0xFF gives 03 in any mode.
    QTest::newRow("register 0x0100") << hex("06 0000 0100") << 2 << hex("86 03") << "";
    QTest::newRow("register 0x0100 in client mode") << hex("06 0000 0100") << 0 << hex("86 03")
                                                    << "";
    QTest::newRow("register 1") << hex("06 0001 0001") << 2 << hex("86 02") << "";
    // Here the address is checked before the value: register 1 with a bad value in server mode
    // gives 02.
    QTest::newRow("register 1, bad value") << hex("06 0001 0100") << 1 << hex("86 02") << "";
    QTest::newRow("register long") << hex("06 0000 0001 00") << 2 << hex("86 03") << "";

    // Write multiple registers (16).
    QTest::newRow("registers 0xFF") << hex("10 0000 0001 02 00FF") << 2 << hex("10 0000 0001")
                                    << "11111111";
    QTest::newRow("registers in client mode") << hex("10 0000 0001 02 00FF") << 0
                                              << hex("90 01") << "";
    // The byte count must be twice the quantity, so an odd count gives 03.
    QTest::newRow("registers byte count odd") << hex("10 0000 0001 01 00") << 2 << hex("90 03")
                                              << "";
    QTest::newRow("registers data short") << hex("10 0000 0001 02 00") << 2 << hex("90 03") << "";
    QTest::newRow("registers quantity 0") << hex("10 0000 0000 00") << 2 << hex("90 03") << "";
    // 124 registers is above the allowed quantity and gives 03.
    QTest::newRow("registers quantity 124") << hex("10 0000 007C F8") << 2 << hex("90 03") << "";
    QTest::newRow("registers 0-1") << hex("10 0000 0002 04 0001 0002") << 2 << hex("90 02") << "";
    QTest::newRow("registers 1") << hex("10 0001 0001 02 0001") << 1 << hex("90 02") << "";
    QTest::newRow("registers value 0x0100") << hex("10 0000 0001 02 0100") << 1 << hex("90 03")
                                            << "";

    // Functions outside the map.
    QTest::newRow("function 7") << hex("07") << 2 << hex("87 01") << "";
    QTest::newRow("function 8") << hex("08 0000 1234") << 2 << hex("88 01") << "";
    QTest::newRow("function 0") << hex("00") << 2 << hex("80 01") << "";
    QTest::newRow("function 0x81") << hex("81 0000 0001") << 2 << hex("81 01") << "";
    QTest::newRow("function 22") << hex("16 0000 00FF 0000") << 2 << hex("96 01") << "";
    QTest::newRow("function 23") << hex("17 0000 0001 0000 0001 02 0001") << 2 << hex("97 01")
                                 << "";
    // Function 43 with any MEI type but 14, or none at all, gives 01.
    QTest::newRow("MEI 13") << hex("2B 0D 00") << 2 << hex("AB 01") << "";
    QTest::newRow("MEI missing") << hex("2B") << 2 << hex("AB 01") << "";

    // Read device identification (43/14).
    QTest::newRow("identification basic") << hex("2B 0E 01 00") << 1
                                          << identification("2B 0E 01 81 00 00", { 0, 1, 2 }) << "";
    QTest::newRow("identification from 2") << hex("2B 0E 01 02") << 2
                                           << identification("2B 0E 01 81 00 00", { 2 }) << "";
    // An unknown start object for a stream read restarts at object 0 rather than failing.
    QTest::newRow("identification restart") << hex("2B 0E 01 07") << 2
                                            << identification("2B 0E 01 81 00 00", { 0, 1, 2 })
                                            << "";
    QTest::newRow("identification regular") << hex("2B 0E 02 00") << 2
                                            << identification("2B 0E 02 81 00 00", { 0, 1, 2 })
                                            << "";
    QTest::newRow("identification object 1") << hex("2B 0E 04 01") << 2
                                             << identification("2B 0E 04 81 00 00", { 1 }) << "";
    // Reading the single object 3 gives 02, since only objects 0 to 2 exist.
    QTest::newRow("identification object 3") << hex("2B 0E 04 03") << 2 << hex("AB 02") << "";
    QTest::newRow("identification code 0") << hex("2B 0E 00 00") << 2 << hex("AB 03") << "";
    QTest::newRow("identification code 5") << hex("2B 0E 05 00") << 2 << hex("AB 03") << "";
    QTest::newRow("identification short") << hex("2B 0E 01") << 2 << hex("AB 03") << "";
}

void TestModbusMap::answer()
{
    QFETCH(QByteArray, request);
    QFETCH(int, mode);
    QFETCH(QByteArray, answer);
    QFETCH(QString, gpo);
    ModbusMap map;
    map.set_revision(QString::fromLatin1(kRevision));
    const ModbusMap::Answer got = map.answer(request, sample(mode));
    QCOMPARE(got.pdu.toHex(' '), answer.toHex(' '));
    // gpo is set only for accepted writes; states() turns it into the digit string the row
    // expects.
    QCOMPARE(got.gpo ? states(*got.gpo) : QString(), gpo);
}

void TestModbusMap::bit_fields_data()
{
    QTest::addColumn<QList<int>>("gpi");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("none") << QList<int>() << hex("04 04 0000 0000");
    QTest::newRow("input 1 at 5") << QList<int>{ 5 } << hex("04 04 0001 0000");
    // Any nonzero entry counts as on: 5 in entry 0 sets bit 0, and -1 in entry 7 sets bit 7.
    QTest::newRow("input 8 negative") << QList<int>{ 0, 0, 0, 0, 0, 0, 0, -1 }
                                      << hex("04 04 0080 0000");
    // Only the first eight entries are packed.
    QTest::newRow("a ninth entry is not read") << QList<int>{ 1, 1, 1, 1, 1, 1, 1, 1, 1 }
                                               << hex("04 04 00FF 0000");
}

void TestModbusMap::bit_fields()
{
    QFETCH(QList<int>, gpi);
    QFETCH(QByteArray, answer);
    // A default state's outputs read as 0000 in register 1.
    modbus_state_t state;
    state.gpi = gpi;
    QCOMPARE(ModbusMap().answer(hex("04 0000 0002"), state).pdu.toHex(' '), answer.toHex(' '));
    // Discrete inputs show the same states as the bit field.
    QCOMPARE(quint8(ModbusMap().answer(hex("02 0000 0008"), state).pdu[2]), quint8(answer[3]));
}

void TestModbusMap::empty_request_is_not_answered()
{
    // An empty request gives an empty PDU and no outputs.
    const ModbusMap::Answer got = ModbusMap().answer(QByteArray(), sample(2));
    QVERIFY(got.pdu.isEmpty());
    QVERIFY(!got.gpo);
}

void TestModbusMap::writes_refused_until_a_mode_is_known()
{
    // The mode of a default modbus_state_t is one for which writes are refused with 01.
    const ModbusMap::Answer got = ModbusMap().answer(hex("05 0000 FF00"), modbus_state_t());
    QCOMPARE(got.pdu.toHex(' '), hex("85 01").toHex(' '));
    QVERIFY(!got.gpo);
}

void TestModbusMap::long_revision_is_cut()
{
    ModbusMap map;
    map.set_revision(QString(300, QLatin1Char('x')));
    const QByteArray pdu = map.answer(hex("2B 0E 04 02"), sample(2)).pdu;
    // Seven bytes of head and object count, then the object's id and length byte, then the value
    // cut to MAX_OBJECT_LENGTH.
    QCOMPARE(pdu.size(), 7 + 2 + ModbusMap::MAX_OBJECT_LENGTH);
    // pdu[8] is the object's length byte.
    QCOMPARE(int(quint8(pdu[8])), ModbusMap::MAX_OBJECT_LENGTH);
}

QTEST_APPLESS_MAIN(TestModbusMap)
#include "tst_modbus_map.moc"

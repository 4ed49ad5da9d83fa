/*
 * Tests three request functions: parsing a datagram of a command byte and a record into a
 * fixed-length record, deciding what to do with a record given this unit's own record, and filling
 * in a zero netmask or gateway. request() parses each datagram into a buffer filled with 0xAA,
 * checks every byte written, then classifies the record against OWN. fillDefaults passes the
 * netmask and gateway arrays for in-place changes.
 */
#include "vantrel-ip-request.h"

#include <QtTest>

namespace {
const QByteArray OWN_MAC = QByteArray::fromHex("001122334455");
// This unit's record: MAC, address, gateway, netmask, destination.
const QByteArray OWN = OWN_MAC + QByteArray::fromHex("c0a800d1c0a80001ffffff00ffffffff");
const QByteArray SETTINGS = QByteArray::fromHex("0a0102030a010001ffff00000a01ffff");

const unsigned char *bytes(const QByteArray &a)
{
    return reinterpret_cast<const unsigned char *>(a.constData());
}

// Network-order bytes of a dotted address.
QByteArray ip(const char *dotted)
{
    QByteArray out;
    for (const QByteArray &part : QByteArray(dotted).split('.'))
        out += char(part.toInt());
    return out;
}
} // namespace

class tst_Vantrel_ip_request : public QObject
{
    Q_OBJECT
private slots:
    void request_data();
    void request();
    void fillDefaults_data();
    void fillDefaults();
};

void tst_Vantrel_ip_request::request_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("action");
    // A 22-byte record, laid out like OWN: a 6-byte MAC followed by four 4-byte addresses.
    const QByteArray zero(22, '\0');
    const QByteArray set = '\x02' + OWN_MAC + SETTINGS;
    // An all-zero record asks every unit to announce itself.
    QTest::newRow("discovery") << '\x02' + zero << true << zero << int(VANTREL_ANNOUNCE);
    // Bytes missing after the command byte are read as 0, so this is the same discovery.
    QTest::newRow("discovery, command byte only") << QByteArray(1, '\x02') << true << zero
                                                  << int(VANTREL_ANNOUNCE);
    QTest::newRow("set address") << set << true << OWN_MAC + SETTINGS << int(VANTREL_SET_ADDRESS);
    // Up to 7 extra bytes after the record are accepted and ignored; the 8-byte row below, 31
    // bytes in all, is rejected.
    QTest::newRow("set address, 7 bytes after the record")
        << set + QByteArray(7, '\x7f') << true << OWN_MAC + SETTINGS << int(VANTREL_SET_ADDRESS);
    // left(11) keeps the command byte, the MAC and 4 address bytes; the other 12 record bytes must
    // come out as 0.
    QTest::newRow("set address cut short, rest read as 0")
        << set.left(11) << true << OWN_MAC + SETTINGS.left(4) + QByteArray(12, '\0')
        << int(VANTREL_SET_ADDRESS);
    // The MAC differs from OWN_MAC only in its last byte, which is enough to ignore the request.
    QTest::newRow("other unit") << '\x02' + QByteArray::fromHex("001122334456") + SETTINGS << true
                                << QByteArray::fromHex("001122334456") + SETTINGS
                                << int(VANTREL_IGNORE);
    // Only 5 MAC bytes arrive; the sixth is read as 0, so the MAC no longer matches and the
    // request is ignored.
    QTest::newRow("MAC cut short") << set.left(6) << true
                                   << OWN_MAC.left(5) + QByteArray(17, '\0') << int(VANTREL_IGNORE);
    QTest::newRow("one byte over the longest request") << set + QByteArray(8, '\0') << false
                                                       << QByteArray() << 0;
    // Only command byte 0x02 is accepted.
    QTest::newRow("other command") << '\x01' + zero << false << QByteArray() << 0;
    // A record naming this unit is a set-address request even when it carries OWN's own settings.
    QTest::newRow("announcement of the unit itself") << '\x02' + OWN << true << OWN
                                                     << int(VANTREL_SET_ADDRESS);
    QTest::newRow("empty") << QByteArray() << false << QByteArray() << 0;
}

void tst_Vantrel_ip_request::request()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, record);
    QFETCH(int, action);
    // The 0xAA fill makes a byte the parser leaves unwritten, including the zero fill of short
    // datagrams, fail the comparison.
    QByteArray request(VANTREL_RECORD_LEN, '\xAA');
    const int got = vantrel_read_request(bytes(datagram), size_t(datagram.size()),
                                         reinterpret_cast<unsigned char *>(request.data()));
    QCOMPARE(got == 1, accepted);
    // A rejected datagram's record contents are not checked.
    if (!accepted)
        return;
    QCOMPARE(request.toHex(), record.toHex());
    QCOMPARE(vantrel_request_action(bytes(request), bytes(OWN)), action);
}

void tst_Vantrel_ip_request::fillDefaults_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("netmask");
    QTest::addColumn<QByteArray>("gateway");
    QTest::addColumn<QByteArray>("filledNetmask");
    QTest::addColumn<QByteArray>("filledGateway");
    QTest::newRow("both given") << ip("10.1.2.3") << ip("255.255.0.0") << ip("10.1.0.1")
                                << ip("255.255.0.0") << ip("10.1.0.1");
    QTest::newRow("both 0.0.0.0") << ip("192.168.1.20") << ip("0.0.0.0") << ip("0.0.0.0")
                                  << ip("255.255.255.0") << ip("192.168.1.1");
    QTest::newRow("netmask 0.0.0.0") << ip("192.168.1.20") << ip("0.0.0.0") << ip("192.168.1.254")
                                     << ip("255.255.255.0") << ip("192.168.1.254");
    QTest::newRow("gateway 0.0.0.0, netmask not /24") << ip("10.1.2.3") << ip("255.0.0.0")
                                                      << ip("0.0.0.0") << ip("255.0.0.0")
                                                      << ip("10.1.2.1");
    QTest::newRow("one byte set in the last place") << ip("10.1.2.3") << ip("0.0.0.1")
                                                    << ip("0.0.0.1") << ip("0.0.0.1") << ip("0.0.0.1");
}

void tst_Vantrel_ip_request::fillDefaults()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, netmask);
    QFETCH(QByteArray, gateway);
    QFETCH(QByteArray, filledNetmask);
    QFETCH(QByteArray, filledGateway);
    vantrel_fill_defaults(bytes(address), reinterpret_cast<unsigned char *>(netmask.data()),
                          reinterpret_cast<unsigned char *>(gateway.data()));
    QCOMPARE(netmask.toHex(), filledNetmask.toHex());
    QCOMPARE(gateway.toHex(), filledGateway.toHex());
}

QTEST_GUILESS_MAIN(tst_Vantrel_ip_request)
#include "tst_vantrel_ip_request.moc"

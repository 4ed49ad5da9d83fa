/*
 * Tests three C checks on 4-byte, network-order IPv4 addresses: whether an address may be given to
 * a host, whether a netmask's one bits run unbroken from the top, and whether a gateway shares the
 * address's subnet. Each *_data slot builds rows with bytes(), and the matching slot hands raw
 * pointers into those arrays to the C function. everyPrefixLengthIsContiguous generates every mask
 * of the form /0 to /32 rather than listing them.
 */
#include "addrcheck.h"

#include <QHostAddress>
#include <QtTest>

namespace {

// Network-order bytes of a dotted address, as the C functions take them.
QByteArray bytes(const char *dotted)
{
    const quint32 v = QHostAddress(QString::fromLatin1(dotted)).toIPv4Address();
    return QByteArray(1, char(v >> 24)) + char(v >> 16) + char(v >> 8) + char(v);
}

const uint8_t *raw(const QByteArray &b)
{
    // The pointer aims into the array's own buffer, so it stays valid only while that QByteArray
    // lives, here the QFETCH local of each test slot.
    return reinterpret_cast<const uint8_t *>(b.constData());
}

} // namespace

class tst_AddrCheck : public QObject
{
    Q_OBJECT

private slots:
    void addressAssignable_data();
    void addressAssignable();
    void netmaskContiguous_data();
    void netmaskContiguous();
    void everyPrefixLengthIsContiguous();
    void checkIpGwMask_data();
    void checkIpGwMask();
};

void tst_AddrCheck::addressAssignable_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("usable");
    QTest::newRow("factory address") << bytes("192.168.0.209") << true;
    QTest::newRow("0.0.0.0") << bytes("0.0.0.0") << false;
    QTest::newRow("0.0.0.1 (not the unspecified address)") << bytes("0.0.0.1") << true;
    QTest::newRow("limited broadcast") << bytes("255.255.255.255") << false;
    QTest::newRow("255.255.255.254") << bytes("255.255.255.254") << true;
    QTest::newRow("first multicast") << bytes("224.0.0.0") << false;
    QTest::newRow("last multicast") << bytes("239.255.255.255") << false;
    QTest::newRow("below multicast") << bytes("223.255.255.255") << true;
    QTest::newRow("above multicast") << bytes("240.0.0.1") << true;
    QTest::newRow("loopback") << bytes("127.0.0.1") << false;
    QTest::newRow("loopback net end") << bytes("127.255.255.254") << false;
    QTest::newRow("126.255.255.255") << bytes("126.255.255.255") << true;
    QTest::newRow("128.0.0.0") << bytes("128.0.0.0") << true;
}

void tst_AddrCheck::addressAssignable()
{
    QFETCH(QByteArray, address);
    QFETCH(bool, usable);
    // Only truth is checked here: any nonzero return counts as assignable.
    QCOMPARE(address_assignable(raw(address)) != 0, usable);
}

void tst_AddrCheck::netmaskContiguous_data()
{
    QTest::addColumn<QByteArray>("netmask");
    QTest::addColumn<bool>("contiguous");
    QTest::newRow("/24") << bytes("255.255.255.0") << true;
    QTest::newRow("/0") << bytes("0.0.0.0") << true;
    QTest::newRow("/32") << bytes("255.255.255.255") << true;
    // Every false row is a near miss of a valid mask: 127 is 01111111, a zero above ones inside
    // one byte, and "byte order" fails only if byte 0 is read as the most significant.
    QTest::newRow("hole in the middle") << bytes("255.0.255.0") << false;
    QTest::newRow("ones at the end only") << bytes("0.0.0.255") << false;
    QTest::newRow("one stray host bit") << bytes("255.255.255.1") << false;
    QTest::newRow("reversed /23") << bytes("255.255.254.255") << false;
    QTest::newRow("bit order inside a byte") << bytes("255.255.127.0") << false;
    QTest::newRow("byte order") << bytes("0.255.255.255") << false;
}

void tst_AddrCheck::netmaskContiguous()
{
    QFETCH(QByteArray, netmask);
    QFETCH(bool, contiguous);
    QCOMPARE(netmask_contiguous(raw(netmask)) != 0, contiguous);
}

void tst_AddrCheck::everyPrefixLengthIsContiguous()
{
    for (int prefix = 0; prefix <= 32; ++prefix) {
        // Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 is set to 0 directly; for
        // prefix 20 the shift is 12, giving 0xFFFFF000.
        const quint32 mask = prefix ? ~quint32(0) << (32 - prefix) : 0;
        const uint8_t b[4] = {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8),
                              uint8_t(mask)};
        QVERIFY2(netmask_contiguous(b), qPrintable(QString::number(prefix)));
        // The same mask with its lowest one bit moved down by one is no longer contiguous.
        if (prefix >= 1 && prefix <= 31) {
            // 3 << (31 - prefix) covers the lowest one bit and the zero just below it, and XOR
            // swaps them; for prefix 24, 0xFFFFFF00 ^ 0x180 = 0xFFFFFE80, which is
            // 255.255.254.128. Prefix 0 has no one bit and prefix 32 no bit below it, hence the
            // range 1 to 31.
            const quint32 moved = mask ^ (quint32(3) << (32 - prefix - 1));
            const uint8_t m[4] = {uint8_t(moved >> 24), uint8_t(moved >> 16),
                                  uint8_t(moved >> 8), uint8_t(moved)};
            QVERIFY2(!netmask_contiguous(m), qPrintable(QString::number(prefix)));
        }
    }
}

void tst_AddrCheck::checkIpGwMask_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("netmask");
    QTest::addColumn<QByteArray>("gateway");
    QTest::addColumn<int>("inside");
    QTest::newRow("same /24") << bytes("192.168.1.20") << bytes("255.255.255.0") << bytes("192.168.1.1") << 1;
    QTest::newRow("other /24") << bytes("192.168.1.20") << bytes("255.255.255.0") << bytes("192.168.2.1") << 0;
    QTest::newRow("first byte differs") << bytes("10.1.2.3") << bytes("255.255.0.0") << bytes("11.1.0.1") << 0;
    QTest::newRow("same /16") << bytes("10.1.2.3") << bytes("255.255.0.0") << bytes("10.1.0.1") << 1;
    // 5 & 252 = 4 but 9 & 252 = 8, so the gateway falls in the next /30.
    QTest::newRow("/30 last byte") << bytes("10.0.0.5") << bytes("255.255.255.252") << bytes("10.0.0.9") << 0;
    // With a zero mask every address ANDs to 0, so any gateway counts as inside.
    QTest::newRow("netmask 0.0.0.0") << bytes("10.0.0.5") << bytes("0.0.0.0") << bytes("172.16.0.1") << 1;
}

void tst_AddrCheck::checkIpGwMask()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, netmask);
    QFETCH(QByteArray, gateway);
    // Unlike the other two checks, QTEST compares the return value with the int column as is, so
    // it must be exactly 1 or 0.
    QTEST(check_ip_gw_mask(raw(address), raw(netmask), raw(gateway)), "inside");
}

QTEST_APPLESS_MAIN(tst_AddrCheck)
#include "tst_addrcheck.moc"

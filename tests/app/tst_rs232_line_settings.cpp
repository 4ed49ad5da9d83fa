/*
 * Checks the lookups that turn a settings index into a baud rate and a QSerialPort parity. Any
 * index outside the table falls back to 115200 baud or to no parity.
 */
#include <QtTest>

#include "rs232-line-settings.h"

class tst_Rs232LineSettings : public QObject
{
    Q_OBJECT

private slots:
    void baud_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("baud");
        // The rates in the order the index must return them, index 0 first.
        const int rates[] = { 115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200 };
        for (int i = 0; i < 8; ++i)
            QTest::addRow("index %d", i) << i << rates[i];
        // Indexes past the eight rates, negatives and INT_MIN all give the first rate, 115200.
        QTest::newRow("index 8") << 8 << 115200;
        QTest::newRow("index 9") << 9 << 115200;
        QTest::newRow("negative") << -1 << 115200;
        QTest::newRow("INT_MIN") << std::numeric_limits<int>::min() << 115200;
    }
    void baud()
    {
        QFETCH(int, index);
        QFETCH(int, baud);
        QCOMPARE(rs232_baud_of_index(index), baud);
    }

    void parity_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("parity");
        QTest::newRow("0 none") << 0 << int(QSerialPort::NoParity);
        QTest::newRow("1 even") << 1 << int(QSerialPort::EvenParity);
        QTest::newRow("2 odd") << 2 << int(QSerialPort::OddParity);
        // Index 3 lies past the three known parities, so it falls back to none, as -1 does.
        QTest::newRow("3 none") << 3 << int(QSerialPort::NoParity);
        QTest::newRow("-1 none") << -1 << int(QSerialPort::NoParity);
    }
    void parity()
    {
        QFETCH(int, index);
        QFETCH(int, parity);
        // The enum is cast so that it compares with the int column.
        QCOMPARE(int(rs232_parity_of_index(index)), parity);
    }
};

QTEST_GUILESS_MAIN(tst_Rs232LineSettings)
#include "tst_rs232_line_settings.moc"

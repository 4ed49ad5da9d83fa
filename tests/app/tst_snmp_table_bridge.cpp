/*
 * Tests SnmpTableBridge. output_of_key() turns a two-part key into a zero-based output index, and
 * -1 means no output. publish() writes the input and output states into an Snmp_Agent table and
 * rewrites entries only when a state changed. The agent is read back through its get functions and
 * mib_size().
 */
#include <QtTest>

#include "snmp-table-bridge.h"
#include "snmp_agent.h"

class tst_SnmpTableBridge : public QObject
{
    Q_OBJECT

private slots:
    void output_of_key_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("output");
        QTest::newRow("3.1") << "3.1" << 0;
        QTest::newRow("3.8") << "3.8" << 7;
        // Only the second part is read, so "2.3" gives output 3, index 2.
        QTest::newRow("first part not examined") << "2.3" << 2;
        QTest::newRow("3.9") << "3.9" << -1;
        // Outputs run 1 to 8: 0 and 9 fall outside and give -1, as a non-number does.
        QTest::newRow("3.0") << "3.0" << -1;
        QTest::newRow("3.x") << "3.x" << -1;
        QTest::newRow("three parts") << "1.3.8" << -1;
        QTest::newRow("one part") << "3" << -1;
        QTest::newRow("empty second part") << "3." << -1;
        // "+1" parses as 1, so the key gives index 0.
        QTest::newRow("a sign reads as part of the number") << "3.+1" << 0;
    }
    void output_of_key()
    {
        QFETCH(QString, key);
        QFETCH(int, output);
        QCOMPARE(SnmpTableBridge::output_of_key(key), output);
    }

    // The first write lays the seventeen entries out in walk order; later ones only follow a
    // change of state.
    void publishes_the_table_on_change()
    {
        // The agent is built with a socket path that does not exist; the test reads only its
        // table.
        Snmp_Agent agent(nullptr, QStringLiteral("/nonexistent/sock.unix"));
        SnmpTableBridge bridge;
        const QList<int> off = { 0, 0, 0, 0, 0, 0, 0, 0 };
        bridge.publish(agent, off, off);
        QCOMPARE(agent.mib_size(), 17);
        QCOMPARE(agent.get_oid_element(QStringLiteral("1.1")), QStringLiteral("string\nTOLVANE"));
        QCOMPARE(agent.get_next_element(QStringLiteral(".1.3.6.1.4.1.61904.16.1.1")),
                 QStringLiteral(".1.3.6.1.4.1.61904.16.2.1\nINTEGER\n0"));
        QList<int> gpo = off;
        gpo[7] = 1;
        // Setting gpo[7] changes output 8, which output_of_key() maps from "3.8", so that entry
        // now reads 1.
        bridge.publish(agent, off, gpo);
        QCOMPARE(agent.get_oid_element(QStringLiteral("3.8")), QStringLiteral("INTEGER\n1"));
        QCOMPARE(agent.mib_size(), 17);
        // Unchanged states leave the table alone, also an entry edited behind its back.
        agent.set_mib_element_int(QStringLiteral("3.8"), 5);
        bridge.publish(agent, off, gpo);
        QCOMPARE(agent.get_oid_element(QStringLiteral("3.8")), QStringLiteral("INTEGER\n5"));
    }
};

QTEST_GUILESS_MAIN(tst_SnmpTableBridge)
#include "tst_snmp_table_bridge.moc"

/*
 * Checks PanelPortMap through table-driven rows: command() takes a panel index, a button number,
 * its data and the current eight outputs, and returns the new outputs or nothing when the press is
 * not acted on. leds() picks five values per panel from the input and output lists. source() and
 * port() report the port given for each panel. Panels 0 and 1 toggle outputs 1-4 and 5-8. Panels 2
 * and 3 write those groups. Panel 4 writes outputs 1-5.
 */
#include <QtTest>

#include "panel-port-map.h"

namespace {
// One port per panel index, 0 to 4; only source() and port() read them back.
const std::array<quint16, PanelPortMap::PANELS> kPorts { { 10010, 10011, 10012, 10013, 10014 } };
// Eight outputs, all off; most rows start from it.
const QList<int> kOff = { 0, 0, 0, 0, 0, 0, 0, 0 };
}

class tst_PanelPortMap : public QObject
{
    Q_OBJECT

private slots:
    // outputs: the outputs after the command, empty when it is not acted on.
    void command_data()
    {
        QTest::addColumn<int>("panel");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("data");
        QTest::addColumn<QList<int>>("before");
        QTest::addColumn<QList<int>>("outputs");
        // An empty expected list marks a row where command() must return nothing.
        const QList<int> none;
        QTest::newRow("a toggles 2 on") << 0 << 2 << 1 << kOff << QList<int> { 0, 1, 0, 0, 0, 0, 0, 0 };
        QTest::newRow("a toggles 2 off") << 0 << 2 << 1 << QList<int> { 0, 1, 0, 0, 0, 0, 0, 0 } << kOff;
        // Toggling treats any nonzero state as on, so pressing button 1 turns the 7 in output 1
        // into 0 rather than 1.
        QTest::newRow("a: any other value toggles to 0")
            << 0 << 1 << 1 << QList<int> { 7, 0, 0, 0, 0, 0, 0, 0 } << kOff;
        // Data 0 is a release; toggling panels only act on presses.
        QTest::newRow("a: release ignored") << 0 << 2 << 0 << kOff << none;
        QTest::newRow("a: button 5 ignored") << 0 << 5 << 1 << kOff << none;
        QTest::newRow("a: button 0 ignored") << 0 << 0 << 1 << kOff << none;
        // Panel 1 shifts by four: its button 4 toggles output 8, index 7.
        QTest::newRow("b toggles 5-8") << 1 << 4 << 1 << kOff << QList<int> { 0, 0, 0, 0, 0, 0, 0, 1 };
        QTest::newRow("a_2 sets 3") << 2 << 3 << 1 << kOff << QList<int> { 0, 0, 1, 0, 0, 0, 0, 0 };
        // Setting panels write the data as sent, not 1: button 1 with data 9 leaves 9 in output 1.
        QTest::newRow("a_2 sets the value as sent") << 2 << 1 << 9 << kOff << QList<int> { 9, 0, 0, 0, 0, 0, 0, 0 };
        QTest::newRow("a_2: button 5 ignored") << 2 << 5 << 1 << kOff << none;
        QTest::newRow("b_2 sets 5-8") << 3 << 1 << 1 << kOff << QList<int> { 0, 0, 0, 0, 1, 0, 0, 0 };
        // Panel 4 has five buttons, so button 5 reaches output 5, index 4, and button 6 is
        // refused.
        QTest::newRow("c sets 5") << 4 << 5 << 1 << kOff << QList<int> { 0, 0, 0, 0, 1, 0, 0, 0 };
        QTest::newRow("c: button 6 ignored") << 4 << 6 << 1 << kOff << none;
        QTest::newRow("c: negative button") << 4 << -1 << 1 << kOff << none;
    }
    void command()
    {
        QFETCH(int, panel);
        QFETCH(int, type);
        QFETCH(int, data);
        QFETCH(QList<int>, before);
        QFETCH(QList<int>, outputs);
        const PanelPortMap map(kPorts);
        const auto got = map.command(panel, type, data, before);
        // Presence is compared first, so a returned list is only dereferenced when one exists.
        QCOMPARE(bool(got), !outputs.isEmpty());
        if (got)
            QCOMPARE(*got, outputs);
    }

    void leds_data()
    {
        QTest::addColumn<int>("panel");
        QTest::addColumn<QList<int>>("leds");
        // Four-button panels fill four slots and leave the fifth 0.
        QTest::newRow("a: outputs 1-4") << 0 << QList<int> { 11, 12, 13, 14, 0 };
        QTest::newRow("b: outputs 5-8") << 1 << QList<int> { 15, 16, 17, 18, 0 };
        QTest::newRow("a_2: inputs 1-4") << 2 << QList<int> { 1, 2, 3, 4, 0 };
        QTest::newRow("b_2: inputs 5-8") << 3 << QList<int> { 5, 6, 7, 8, 0 };
        QTest::newRow("c: inputs 1-5") << 4 << QList<int> { 1, 2, 3, 4, 5 };
    }
    void leds()
    {
        QFETCH(int, panel);
        QFETCH(QList<int>, leds);
        const PanelPortMap map(kPorts);
        // Inputs 1-8 and outputs 11-18 differ, so each expected value shows which list and
        // position it came from.
        const auto got = map.leds(panel, { 1, 2, 3, 4, 5, 6, 7, 8 }, { 11, 12, 13, 14, 15, 16, 17, 18 });
        QCOMPARE(QList<int>(got.begin(), got.end()), leds);
    }

    void source_names_the_port()
    {
        // A port in the last slot checks that source() names the port of the panel asked for.
        const PanelPortMap map(std::array<quint16, PanelPortMap::PANELS> { { 1, 2, 3, 4, 40000 } });
        QCOMPARE(map.source(4), QStringLiteral("panel 40000"));
        QCOMPARE(map.port(0), quint16(1));
    }
};

QTEST_GUILESS_MAIN(tst_PanelPortMap)
#include "tst_panel_port_map.moc"

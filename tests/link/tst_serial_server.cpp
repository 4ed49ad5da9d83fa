// The RS-232 pass-through port on a pseudo-terminal.
#include <QtTest>

#include <algorithm>
#include <vector>

#include <termios.h>

#include "pseudoterminal.h"
#include "serial.h"
#include "test-helpers.h"

// Opens a SerialServer on the slave side of a pseudo-terminal and acts as the line on the master
// side: bytes written there must come out of serial_data, and bytes sent must be readable there.
class tst_serial_server : public QObject
{
    Q_OBJECT

private slots:
    void chunks_concatenate_to_input_data();
    void chunks_concatenate_to_input();
    void no_bytes_no_signal();
    void poll_hands_on_at_the_end_of_the_period();
    void send_writes_bytes_unchanged();
    void baud_and_parity_change_on_open_port();
    void failed_open();
    void line_settings_on_a_pseudo_terminal_data();
    void line_settings_on_a_pseudo_terminal();
    void purge_drops_what_waits();
    void no_modem_lines_on_a_pseudo_terminal();
    void stalled_line_drops_instead_of_piling_up();
};

namespace {
// Joins the first argument of every captured signal, in order.
QByteArray concat(const QSignalSpy &spy)
{
    QByteArray all;
    for (const QList<QVariant> &args : spy)
        all += args.at(0).toByteArray();
    return all;
}

// Deterministic bytes; adding i / 256 shifts each 256-byte block, so the pattern does not repeat
// every 256 bytes.
QByteArray pattern(int n)
{
    QByteArray data;
    for (int i = 0; i < n; ++i)
        data.append(char((i * 31 + i / 256) & 0xff));
    return data;
}
} // namespace

void tst_serial_server::chunks_concatenate_to_input_data()
{
    QTest::addColumn<int>("bursts");
    QTest::addColumn<int>("burst_size");
    QTest::addColumn<int>("pause_ms");
    QTest::addColumn<bool>("immediate");
    // Each row runs once with polling and once with immediate delivery.
    for (bool immediate : { false, true }) {
        const char *mode = immediate ? "immediate: " : "poll: ";
        QTest::addRow("%sone byte", mode) << 1 << 1 << 0 << immediate;
        // 40 bursts of 97 bytes 3 ms apart, so the data spreads over several poll periods.
        QTest::addRow("%sbursts across polls", mode) << 40 << 97 << 3 << immediate;
        QTest::addRow("%sbursts longer than one link packet", mode) << 4 << 3000 << 25 << immediate;
    }
}

void tst_serial_server::chunks_concatenate_to_input()
{
    QFETCH(int, bursts);
    QFETCH(int, burst_size);
    QFETCH(int, pause_ms);
    QFETCH(bool, immediate);
    PseudoTerminal pty;
    QVERIFY(pty.isValid());
    SerialServer serial(pty.slavePath());
    serial.set_immediate(immediate);
    QSignalSpy spy(&serial, &SerialServer::serial_data);
    const QByteArray input = pattern(bursts * burst_size);
    for (int b = 0; b < bursts; ++b) {
        pty.write(input.mid(b * burst_size, burst_size));
        QTest::qWait(pause_ms);
    }
    // Waits for the total size, then compares contents, then checks that no signal carried zero
    // bytes.
    QTRY_COMPARE(concat(spy).size(), input.size());
    QCOMPARE(concat(spy), input);
    for (const QList<QVariant> &args : spy)
        QVERIFY(!args.at(0).toByteArray().isEmpty());
}

void tst_serial_server::no_bytes_no_signal()
{
    PseudoTerminal pty;
    SerialServer serial(pty.slavePath());
    QSignalSpy spy(&serial, &SerialServer::serial_data);
    // 100 ms covers several 10 ms polls with nothing to read.
    QTest::qWait(100);
    QCOMPARE(spy.count(), 0);
}

// The poll sleeps while the line is idle, yet a byte must leave at the end of the period it
// arrived in, as with a poll that never stops: over random arrival points its wait spreads
// over the period (median about 5 ms), never a whole period after the byte.
void tst_serial_server::poll_hands_on_at_the_end_of_the_period()
{
    PseudoTerminal pty;
    SerialServer serial(pty.slavePath());
    QSignalSpy spy(&serial, &SerialServer::serial_data);
    // Fixed seed 7, so the arrival points are the same on every run.
    QRandomGenerator rng(7);
    std::vector<qint64> waits;
    for (int i = 0; i < 40; ++i) {
        // bounded(2, 13) gives an idle gap of 2 to 12 ms before each byte.
        QTest::qWait(int(rng.bounded(2, 13)));
        QElapsedTimer t;
        t.start();
        pty.write("x");
        QVERIFY(spy.wait(1000));
        waits.push_back(t.nsecsElapsed());
    }
    std::sort(waits.begin(), waits.end());
    // With 40 sorted waits the median is element 20, and it must stay under 8 ms.
    QVERIFY2(waits[waits.size() / 2] < 8000000,
             qPrintable(QStringLiteral("median wait %1 ns").arg(waits[waits.size() / 2])));
    // 40 single bytes, each delivered exactly once.
    QCOMPARE(concat(spy), QByteArray(40, 'x'));
}

void tst_serial_server::send_writes_bytes_unchanged()
{
    PseudoTerminal pty;
    SerialServer serial(pty.slavePath());
    // An empty send must write nothing to the line.
    serial.send(QByteArray());
    QTest::qWait(50);
    QCOMPARE(pty.readAvailable(), QByteArray());
    const QByteArray data = pattern(5000);
    // A 1-byte send followed by 4999 bytes must read back as the same 5000 bytes in order.
    serial.send(data.left(1));
    serial.send(data.mid(1));
    QCOMPARE(pty.read(data.size()), data);
}

void tst_serial_server::baud_and_parity_change_on_open_port()
{
    PseudoTerminal pty;
    SerialServer serial(pty.slavePath());
    QSignalSpy spy(&serial, &SerialServer::serial_data);
    serial.set_baud(9600);
    serial.set_parity(QSerialPort::EvenParity);
    termios tio {};
    // The master side's termios shows the new rate both ways, set while the port stays open.
    QCOMPARE(::tcgetattr(pty.masterFd(), &tio), 0);
    QCOMPARE(::cfgetospeed(&tio), speed_t(B9600));
    QCOMPARE(::cfgetispeed(&tio), speed_t(B9600));
    // A pseudo-terminal has no parity bit to keep, so only the port staying open shows here.
    pty.write("after");
    QTRY_COMPARE(concat(spy), QByteArray("after"));
    serial.send("back");
    QCOMPARE(pty.read(4), QByteArray("back"));
}

void tst_serial_server::failed_open()
{
    // The test fails unless this exact line is logged by the failed open.
    QTest::ignoreMessage(QtDebugMsg, "Failed to open serial port for LTC");
    SerialServer serial(QStringLiteral("/nonexistent/ttyS2"));
    QSignalSpy spy(&serial, &SerialServer::serial_data);
    // send and set_baud on a port that never opened must give no signal and no crash.
    serial.send("nothing");
    serial.set_baud(9600);
    QTest::qWait(50);
    QCOMPARE(spy.count(), 0);
    QVERIFY(!serial.pseudo_terminal());
}

// Every line setting an RFC 2217 client may ask for: none is refused on a pseudo-terminal,
// the port stays open, and termios shows what a pseudo-terminal keeps (it forces 8 data bits
// and no parity enable, and has no modem lines or break).
void tst_serial_server::line_settings_on_a_pseudo_terminal_data()
{
    // Selects which setter the switch in line_settings_on_a_pseudo_terminal calls.
    QTest::addColumn<int>("setting");
    QTest::addColumn<int>("value");
    // Masks pick the termios bits a row checks; the expected value is compared after masking.
    QTest::addColumn<uint>("cflag_mask");
    QTest::addColumn<uint>("cflag");
    QTest::addColumn<uint>("iflag_mask");
    QTest::addColumn<uint>("iflag");
    QTest::newRow("7 data bits: kept at 8") << 0 << int(QSerialPort::Data7) << uint(CSIZE)
                                            << uint(CS8) << 0u << 0u;
    QTest::newRow("2 stop bits") << 1 << int(QSerialPort::TwoStop) << uint(CSTOPB) << uint(CSTOPB)
                                 << 0u << 0u;
    QTest::newRow("1 stop bit") << 1 << int(QSerialPort::OneStop) << uint(CSTOPB) << 0u << 0u << 0u;
    // Hardware flow must set CRTSCTS and leave IXON and IXOFF clear.
    QTest::newRow("hardware flow") << 2 << int(QSerialPort::HardwareControl) << uint(CRTSCTS)
                                   << uint(CRTSCTS) << uint(IXON | IXOFF) << 0u;
    QTest::newRow("XON/XOFF flow") << 2 << int(QSerialPort::SoftwareControl) << uint(CRTSCTS) << 0u
                                   << uint(IXON | IXOFF) << uint(IXON | IXOFF);
    // Masks of zero: these rows check only that the setter succeeds, logs nothing and the port
    // still carries data.
    QTest::newRow("DTR off") << 3 << 0 << 0u << 0u << 0u << 0u;
    QTest::newRow("RTS off") << 4 << 0 << 0u << 0u << 0u << 0u;
    QTest::newRow("break on") << 5 << 1 << 0u << 0u << 0u << 0u;
    // 12345 is not one of the standard rates.
    QTest::newRow("baud 12345, not in the table") << 6 << 12345 << 0u << 0u << 0u << 0u;
}

void tst_serial_server::line_settings_on_a_pseudo_terminal()
{
    QFETCH(int, setting);
    QFETCH(int, value);
    QFETCH(uint, cflag_mask);
    QFETCH(uint, cflag);
    QFETCH(uint, iflag_mask);
    QFETCH(uint, iflag);
    PseudoTerminal pty;
    SerialServer serial(pty.slavePath());
    QSignalSpy spy(&serial, &SerialServer::serial_data);
    // Any line logged while a setting is applied makes the row fail.
    LogCapture log;
    bool ok = false;
    switch (setting) {
    case 0:
        ok = serial.set_data_bits(QSerialPort::DataBits(value));
        break;
    case 1:
        ok = serial.set_stop_bits(QSerialPort::StopBits(value));
        break;
    case 2:
        ok = serial.set_flow_control(QSerialPort::FlowControl(value));
        break;
    case 3:
        ok = serial.set_dtr(value != 0);
        break;
    case 4:
        ok = serial.set_rts(value != 0);
        break;
    case 5:
        ok = serial.set_break(value != 0);
        break;
    case 6:
        ok = serial.set_baud(value);
        break;
    }
    log.stop();
    // User-mode emulation (the armhf tests under qemu-arm) passes neither the break request
    // nor a rate outside the standard table on to the host's terminal.
    if (!ok && (setting == 5 || setting == 6) && qEnvironmentVariableIsSet("TOLVANE_EMULATED"))
        QSKIP("the emulator does not carry this terminal request");
    QVERIFY(ok);
    QCOMPARE(log.logged(), QStringList());
    termios tio {};
    QCOMPARE(::tcgetattr(pty.masterFd(), &tio), 0);
    QCOMPARE(uint(tio.c_cflag) & cflag_mask, cflag);
    QCOMPARE(uint(tio.c_iflag) & iflag_mask, iflag);
    // Data in both directions shows the port stayed open after the setting.
    pty.write("after");
    QTRY_COMPARE(concat(spy), QByteArray("after"));
    serial.send("back");
    QCOMPARE(pty.read(4), QByteArray("back"));
}

void tst_serial_server::purge_drops_what_waits()
{
    PseudoTerminal pty;
    SerialServer serial(pty.slavePath());
    QSignalSpy spy(&serial, &SerialServer::serial_data);
    pty.write("old");
    QTest::qWait(1); // the port has them, the 10 ms poll has not handed them on
    // Both directions are purged: the "old" bytes still waiting in input never come out, and
    // nothing stays unsent.
    serial.purge(true, true);
    QTest::qWait(50);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(serial.unsent(), 0);
    // New bytes after the purge still pass.
    pty.write("new");
    QTRY_COMPARE(concat(spy), QByteArray("new"));
}

void tst_serial_server::no_modem_lines_on_a_pseudo_terminal()
{
    PseudoTerminal pty;
    SerialServer serial(pty.slavePath());
    QVERIFY(serial.pseudo_terminal());
    QSignalSpy spy(&serial, &SerialServer::serial_data);
    // None of CTS, DSR, DCD or RI may be reported on a pseudo-terminal.
    QCOMPARE(serial.pinout() & (QSerialPort::ClearToSendSignal | QSerialPort::DataSetReadySignal
                                | QSerialPort::DataCarrierDetectSignal
                                | QSerialPort::RingIndicatorSignal),
             QSerialPort::PinoutSignals());
    pty.write("still");
    QTRY_COMPARE(concat(spy), QByteArray("still"));
}

// Link data for a line that takes nothing waits in a bounded queue; what is dropped is
// whole chunks at the end, so what the line gets is still the data in order.
void tst_serial_server::stalled_line_drops_instead_of_piling_up()
{
    PseudoTerminal pty;
    SerialServer serial(pty.slavePath());
    LogCapture log;
    // At most 64 chunks of 256 KiB (16 MiB); the loop stops at the first logged line.
    const int chunk_size = 256 * 1024;
    QByteArray accepted;
    int chunks = 0;
    for (; chunks < 64 && log.logged().isEmpty(); ++chunks) {
        // Starting at offset chunks % 7 and ending with the chunk's number makes every chunk
        // different, so a dropped or repeated chunk changes the compare.
        const QByteArray chunk = pattern(chunk_size).mid(chunks % 7) + QByteArray::number(chunks);
        serial.send(chunk);
        // The chunk whose send logged the drop is not counted, so accepted holds only what went in
        // before.
        if (log.logged().isEmpty())
            accepted += chunk;
        QTest::qWait(1);
    }
    log.stop();
    QCOMPARE(log.logged().size(), 1);
    const QString line = log.logged().first();
    QVERIFY2(line.startsWith("RS-232 output full, dropped "), qPrintable(line));
    // At least 4 MiB had to be taken before the first drop.
    QVERIFY(accepted.size() >= 4 * 1024 * 1024);
    QVERIFY(chunks < 64);
    // Up to 30 s to read back the accepted chunks, in order.
    QCOMPARE(pty.read(accepted.size(), 30000), accepted);
}

QTEST_GUILESS_MAIN(tst_serial_server)
#include "tst_serial_server.moc"

/*
 * Drives a Cpu7391 transport over a pseudo-terminal and checks its behaviour from the wire side.
 * Frames go out one at a time. The next one leaves only after an acknowledgement frame or a
 * time-out, which the tests expect between 1.8 and 2.8 seconds after the first write. Bytes read
 * back are parsed into messages and passed to process_msg, which the Transport subclass appends to
 * received. Tests poll that list with QTRY_COMPARE, since delivery happens in the event loop.
 * frame_of builds the expected wire bytes with encode_7391, and further cases bound the transmit
 * queue and receive buffer and check the log and standard-output lines for drops, time-outs and
 * bad check values.
 */
#include <QtTest>

#include <QRandomGenerator>

#include "codec-7391.h"
#include "cpu-7391.h"
#include "pseudoterminal.h"
#include "stdout-capture.h"

namespace {
QByteArray frame_of(const QByteArray &message)
{
    // Room for twice the message plus 8 bytes is reserved before encoding; resize then keeps only
    // the count encode_7391 returns, so no trailing zeros reach the comparisons.
    QByteArray frame(2 * message.size() + 8, '\0');
    frame.resize(encode_7391(message.constData(), message.size(), frame.data()));
    return frame;
}

// An acknowledgement is a frame whose message is one zero byte; the rows of
// second_frame_waits_for_ack show that 00 FF 01 acknowledges too.
const QByteArray ACK = frame_of(QByteArray(1, '\0'));
const QByteArray FIRST = QByteArray::fromHex("1101");
const QByteArray SECOND = QByteArray::fromHex("1102");
const QByteArray REPORT = QByteArray::fromHex("030100000000000001");

// Records what the transport hands up.
class Transport : public Cpu7391
{
public:
    using Cpu7391::Cpu7391;
    // Appended in arrival order by process_msg, so comparisons check order as well as content.
    QList<QByteArray> received;

protected:
    void process_msg(QByteArray message) override { received.append(message); }
};

void send(Transport &transport, const QByteArray &message)
{
    transport.send_data(message.constData(), message.size());
}

// Queues FIRST and SECOND; true once FIRST is on the wire, SECOND waiting behind it.
bool first_of_two_sent(Transport &transport, PseudoTerminal &pty)
{
    send(transport, FIRST);
    send(transport, SECOND);
    // Passes only if the first bytes on the wire are FIRST's frame, so nothing of SECOND got ahead
    // of it.
    return pty.read(frame_of(FIRST).size()) == frame_of(FIRST);
}
} // namespace

class tst_Cpu7391 : public QObject
{
    Q_OBJECT
private slots:
    void second_frame_waits_for_ack_data();
    void second_frame_waits_for_ack();
    void second_frame_after_timeout();
    void reply_does_not_release_data();
    void reply_does_not_release();
    void idle_after_timeout();
    void receive_data();
    void receive();
    void tx_queue_drops_oldest();
    void unopened_port_queue_is_bounded();
    void rx_buffer_is_bounded_data();
    void rx_buffer_is_bounded();
    void bad_check_printed_data();
    void bad_check_printed();
};

void tst_Cpu7391::second_frame_waits_for_ack_data()
{
    QTest::addColumn<QByteArray>("ack");
    QTest::newRow("00") << ACK;
    QTest::newRow("00 with further bytes") << frame_of(QByteArray::fromHex("00FF01"));
    // The acknowledgement shares a read with a report, so the transport must go on parsing past
    // the report to find it.
    QTest::newRow("behind a report") << frame_of(REPORT) + ACK;
}

void tst_Cpu7391::second_frame_waits_for_ack()
{
    QFETCH(QByteArray, ack);
    PseudoTerminal pty;
    Transport transport(pty.slavePath());
    QVERIFY(first_of_two_sent(transport, pty));
    // No byte within 300 ms while no acknowledgement has come shows SECOND is held back.
    QCOMPARE(pty.read(1, 300), QByteArray());
    pty.write(ack);
    // After the acknowledgement SECOND must follow within a second, well before the time-out would
    // have released it.
    QCOMPARE(pty.read(frame_of(SECOND).size(), 1000), frame_of(SECOND));
}

void tst_Cpu7391::second_frame_after_timeout()
{
    PseudoTerminal pty;
    Transport transport(pty.slavePath());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(first_of_two_sent(transport, pty));
    // Registered before the wait: the time-out debug line must appear, or the test fails for a
    // missing message.
    QTest::ignoreMessage(QtDebugMsg, "LTC: UART timeout");
    QCOMPARE(pty.read(frame_of(SECOND).size(), 3000), frame_of(SECOND));
    // The clock started before FIRST was queued, so at least 1800 ms shows SECOND waited for the
    // time-out and not just for a read.
    QVERIFY2(clock.elapsed() >= 1800, qPrintable(QString::number(clock.elapsed())));
}

void tst_Cpu7391::reply_does_not_release_data()
{
    QTest::addColumn<QByteArray>("reply");
    // Message type 02 with the text 1.2 and zero padding, 31 bytes in all, the same shape as the
    // version message built in receive_data.
    QTest::newRow("version report") << QByteArray::fromHex("02312E3200") + QByteArray(26, '\0');
    QTest::newRow("input report") << REPORT;
}

// Only the acknowledgement releases the frame in flight; a report is handed up and the
// time-out keeps running from the first write.
void tst_Cpu7391::reply_does_not_release()
{
    QFETCH(QByteArray, reply);
    PseudoTerminal pty;
    Transport transport(pty.slavePath());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(first_of_two_sent(transport, pty));
    // The reply lands a second into the time-out; if it restarted the timer, SECOND would come
    // near 3000 ms and miss the 2800 ms upper bound.
    QTest::qWait(1000);
    pty.write(frame_of(reply));
    QTRY_COMPARE(transport.received, QList<QByteArray>() << reply);
    QTest::ignoreMessage(QtDebugMsg, "LTC: UART timeout");
    QCOMPARE(pty.read(frame_of(SECOND).size(), 3000), frame_of(SECOND));
    QVERIFY2(clock.elapsed() >= 1800 && clock.elapsed() < 2800, qPrintable(QString::number(clock.elapsed())));
}

void tst_Cpu7391::idle_after_timeout()
{
    PseudoTerminal pty;
    Transport transport(pty.slavePath());
    send(transport, FIRST);
    QCOMPARE(pty.read(frame_of(FIRST).size()), frame_of(FIRST));
    QTest::ignoreMessage(QtDebugMsg, "LTC: UART timeout");
    // 2200 ms outlasts the time-out, so nothing is in flight when SECOND is queued.
    QTest::qWait(2200);
    send(transport, SECOND);
    // Only 500 ms are allowed: an idle transport must write at once, not wait out another
    // time-out.
    QCOMPARE(pty.read(frame_of(SECOND).size(), 500), frame_of(SECOND));
}

void tst_Cpu7391::receive_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QList<QByteArray>>("messages");
    const QByteArray a = REPORT;
    const QByteArray b = QByteArray::fromHex("02") + QByteArray("1.2").leftJustified(30, '\0');
    const QByteArray fa = frame_of(a);
    const QByteArray fb = frame_of(b);
    using L = QList<QByteArray>;

    QTest::newRow("one frame") << L { fa } << L { a };
    // A frame with an empty payload yields no message at all.
    QTest::newRow("empty payload") << L { frame_of(QByteArray()) } << L {};
    QTest::newRow("empty payload then frame") << L { frame_of(QByteArray()) + fa } << L { a };
    QTest::newRow("stray leading byte") << L { QByteArray(1, '\x7F') + fa } << L { a };
    QTest::newRow("stray 05") << L { QByteArray(1, '\x05') + fa } << L { a };
    QTest::newRow("stray end marker") << L { QByteArray::fromHex("0606") + fa } << L { a };
    QTest::newRow("two frames in one read") << L { fa + fb } << L { a, b };
    QTest::newRow("three frames, one read") << L { fb + fa + fb } << L { b, a, b };
    // Every split point, from after the first byte to before the last, must still give exactly one
    // message.
    for (int cut = 1; cut < fa.size(); ++cut)
        QTest::addRow("split at %d", cut) << L { fa.left(cut), fa.mid(cut) } << L { a };
    L bytes;
    for (char c : fb)
        bytes.append(QByteArray(1, c));
    QTest::newRow("one byte a read") << bytes << L { b };
    QTest::newRow("start markers without end")
        << L { QByteArray::fromHex("0505 8180 41 0505 8180 42 0505 83"), fa } << L { a };
    // A frame cut short by noise does not take the good frame behind it along.
    for (int len = 1; len < fb.size() - 1; ++len)
        QTest::addRow("first %d bytes of a frame, then a frame", len) << L { fb.left(len) + fa } << L { a };
    // Changing one byte inside the frame makes its check value fail, so the frame gives no
    // message, as the row after next shows.
    QByteArray corrupt = fb;
    corrupt[6] = 'X';
    QTest::newRow("corrupt frame, then a frame") << L { corrupt + fa } << L { a };
    QTest::newRow("corrupt frame alone") << L { corrupt } << L {};
    QTest::newRow("escape before end marker") << L { QByteArray::fromHex("0505818004 8080 0606"), fa } << L { a };
    QByteArray burst;
    L burst_messages;
    // A thousand nine-byte messages in one write add up to more than the receive limit, yet every
    // one is expected, in order.
    for (int k = 0; k < 1000; ++k) {
        // char(k) wraps past 255, so payloads repeat, but received is a list and its order is
        // still compared.
        const QByteArray m = QByteArray::fromHex("03") + QByteArray(8, char(k));
        burst += frame_of(m);
        burst_messages.append(m);
    }
    QTest::newRow("burst beyond the buffer limit") << L { burst } << burst_messages;
    // A fixed seed makes the 32 noise rows the same on every run.
    QRandomGenerator random(7391);
    for (int row = 0; row < 32; ++row) {
        // 1 to 300 random bytes before a good frame; the frame must still be the only message.
        QByteArray noise(1 + int(random.bounded(300)), '\0');
        for (char &c : noise)
            c = char(random.bounded(256));
        QTest::addRow("noise %d", row) << L { noise, fa } << L { a };
    }
}

void tst_Cpu7391::receive()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QList<QByteArray>, messages);
    PseudoTerminal pty;
    Transport transport(pty.slavePath());
    for (const QByteArray &chunk : chunks) {
        pty.write(chunk);
        // Gives the transport time to read each chunk before the next is written, so the chunks
        // tend to arrive as separate reads.
        QTest::qWait(20);
    }
    QTRY_COMPARE(transport.received, messages);
    // Once the list matches, another 50 ms with no change shows no extra or duplicate message
    // follows.
    QTest::qWait(50);
    QCOMPARE(transport.received, messages);
}

// Drops come once per frame; the first few are logged each, the rest in one summary line.
static void expect_drop_log(int dropped)
{
    const char *line = "LTC: TX queue full, dropped oldest frame";
    for (int k = 0; k < qMin(dropped, RepeatLog::BURST); ++k)
        QTest::ignoreMessage(QtDebugMsg, line);
    if (dropped > RepeatLog::BURST)
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("%1 ... repeated %2 times")
                                                        .arg(QLatin1String(line))
                                                        .arg(dropped - RepeatLog::BURST)));
}

// A controller that stops acknowledging: one frame in flight, the newest 64 waiting.
void tst_Cpu7391::tx_queue_drops_oldest()
{
    PseudoTerminal pty;
    Transport transport(pty.slavePath());
    const int sent = 100;
    // One frame stays in flight and TX_QUEUE_MAX wait behind it, so each later send drops one: 100
    // sends with a queue of 64 give 35 drops.
    const int dropped = sent - 1 - Cpu7391::TX_QUEUE_MAX;
    expect_drop_log(dropped);
    for (int seq = 0; seq < sent; ++seq)
        send(transport, QByteArray::fromHex("11") + char(0x20 + seq));

    QByteArray acks;
    // One acknowledgement per send; those beyond the frames actually kept release nothing.
    for (int k = 0; k < sent; ++k)
        acks += ACK;
    pty.write(acks);
    const int frame_size = frame_of(FIRST).size();
    const QByteArray wire = pty.read((1 + Cpu7391::TX_QUEUE_MAX) * frame_size);
    // Silence for 200 ms after the expected frames shows the dropped ones were never written.
    QCOMPARE(pty.read(1, 200), QByteArray());
    // The wire starts with message 0x20, in flight before the drops began, then the newest
    // TX_QUEUE_MAX sends, 36 to 99 for a queue of 64.
    QByteArray expected = frame_of(QByteArray::fromHex("1120"));
    for (int seq = sent - Cpu7391::TX_QUEUE_MAX; seq < sent; ++seq)
        expected += frame_of(QByteArray::fromHex("11") + char(0x20 + seq));
    QCOMPARE(wire, expected);
}

void tst_Cpu7391::unopened_port_queue_is_bounded()
{
    QTest::ignoreMessage(QtWarningMsg, "Failed to open serial port");
    // The port fails to open, yet sends are still queued and bounded, and one frame still counts
    // as in flight: 200 sends log 135 drops for a queue of 64.
    Transport transport(QStringLiteral("/nonexistent/ttyS3"));
    const int sent = 200;
    expect_drop_log(sent - 1 - Cpu7391::TX_QUEUE_MAX);
    for (int k = 0; k < sent; ++k)
        send(transport, FIRST);
}

void tst_Cpu7391::rx_buffer_is_bounded_data()
{
    QTest::addColumn<QByteArray>("noise");
    // A started frame that never ends; only rows starting with 05 05 expect the RX-buffer drop
    // line.
    QTest::newRow("frame that never ends") << QByteArray::fromHex("05058180") + QByteArray(20000, 'A');
    QTest::newRow("no marker at all") << QByteArray(20000, 'A');
    QTest::newRow("markers and escapes") << QByteArray::fromHex("0505").repeated(1) + QByteArray::fromHex("0441").repeated(10000);
}

// Noise longer than any frame is shed and the line recovers with the next good frame.
void tst_Cpu7391::rx_buffer_is_bounded()
{
    QFETCH(QByteArray, noise);
    PseudoTerminal pty;
    Transport transport(pty.slavePath());
    // The regular expression accepts any dropped count, leaving the exact figure to the buffer's
    // own rules.
    if (noise.startsWith("\x05\x05"))
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^LTC: RX buffer full, dropped \\d+ bytes$"));
    // 1000-byte pieces with short pauses make the buffer fill across many reads.
    for (int k = 0; k < noise.size(); k += 1000) {
        pty.write(noise.mid(k, 1000));
        QTest::qWait(2);
    }
    pty.write(frame_of(REPORT));
    QTRY_COMPARE(transport.received, QList<QByteArray>() << REPORT);
}

void tst_Cpu7391::bad_check_printed_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("bad_checks");
    QByteArray corrupt = frame_of(REPORT);
    corrupt[6] = 'X';
    QTest::newRow("good frame") << frame_of(REPORT) << 0;
    QTest::newRow("empty payload") << frame_of(QByteArray()) + frame_of(REPORT) << 0;
    // Nine bytes of a frame, then a whole one: the cut frame is dropped without counting as a bad
    // check.
    QTest::newRow("truncated frame") << frame_of(REPORT).left(9) + frame_of(REPORT) << 0;
    QTest::newRow("corrupt frame") << corrupt + frame_of(REPORT) << 1;
    QTest::newRow("two corrupt frames in one read") << corrupt + corrupt + frame_of(REPORT) << 2;
}

// Each frame dropped for its check value is one plain line on standard output.
void tst_Cpu7391::bad_check_printed()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, bad_checks);
    PseudoTerminal pty;
    Transport transport(pty.slavePath());
    StdoutCapture capture;
    pty.write(stream);
    QTRY_COMPARE(transport.received, QList<QByteArray>() << REPORT);
    // finish returns what went to standard output; each bad frame adds exactly one line, and
    // nothing else may be printed.
    QCOMPARE(capture.finish(), QByteArray("crc error\n").repeated(bad_checks));
}

QTEST_GUILESS_MAIN(tst_Cpu7391)
#include "tst_cpu7391.moc"

#include <QtTest>

#include <termios.h>

#include "hub-fixture.h"
#include "linkpeer.h"
#include "panel_client.h"

using namespace hub_test;

namespace {
const QList<int> kOff = { 0, 0, 0, 0, 0, 0, 0, 0 };

QJsonObject history_event(const QJsonObject &e)
{
    QJsonObject o = e;
    o.remove(QStringLiteral("time"));
    return o;
}

// A unit-link peer connected to the hub's link server, past the handshake.
bool link_peer(Hub &h, QTcpSocket &peer)
{
    peer.connectToHost(QHostAddress::LocalHost, h.platform.link_port);
    if (linkpeer::read_n(peer, 8) != linkpeer::handshake())
        return false;
    peer.write(linkpeer::handshake());
    return true;
}

// The SNMP relay's end of the local socket, once the agent has connected.
QLocalSocket *snmp_relay(Hub &h, QLocalServer &relay)
{
    relay.listen(h.platform.snmp_socket);
    if (!QTest::qWaitFor([&] { return relay.hasPendingConnections(); }, 5000))
        return nullptr;
    return relay.nextPendingConnection();
}
} // namespace

class tst_Hub : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QSettings resolves the configuration folder once per process.
        qputenv("XDG_CONFIG_HOME", Hub::config_home().toLocal8Bit());
    }

    void start_up_commands_and_greeting()
    {
        Hub h;
        QVERIFY(QTest::qWaitFor([&] { return h.mcu->messages.size() >= 3; }, 5000));
        QCOMPARE(h.mcu->messages.mid(0, 3),
                 (QList<QByteArray> { QByteArray::fromHex("0400"), QByteArray::fromHex("0100"),
                                      QByteArray::fromHex("050000000000000000") }));
        WebClient web;
        QVERIFY(web.open(h.web_port));
        QVERIFY(QTest::qWaitFor([&] { return web.got.size() >= 2; }, 3000));
        QCOMPARE(web.got[0].value("type").toString(), QStringLiteral("gpio"));
        QCOMPARE(web.got[1].value("type").toString(), QStringLiteral("system"));
        QCOMPARE(web.got[1].value("data").toObject().value("system_mode").toInt(), 2);
        QCOMPARE(h.led(), QByteArray("0\n"));
    }

    // Every source of an output change goes one way: the controller gets the command, the web
    // clients a "gpio", the history the source; the panels and SNMP see it on the next tick.
    void routing_from_every_source_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QList<int>>("outputs");
        QTest::newRow("web") << "web" << 2 << QList<int> { 0, 0, 1, 0, 0, 0, 0, 0 };
        QTest::newRow("panel 10010 (toggle)") << "panel 0" << 2 << QList<int> { 0, 1, 0, 0, 0, 0, 0, 0 };
        QTest::newRow("panel 10012 (set)") << "panel 2" << 1 << QList<int> { 0, 0, 1, 0, 0, 0, 0, 0 };
        QTest::newRow("panel 10014 (set)") << "panel 4" << 0 << QList<int> { 0, 0, 0, 0, 1, 0, 0, 0 };
        QTest::newRow("snmp, any mode") << "snmp" << 1 << QList<int> { 0, 1, 0, 0, 0, 0, 0, 0 };
        QTest::newRow("peer") << "peer" << 1 << QList<int> { 1, 0, 0, 0, 0, 0, 0, 1 };
    }
    void routing_from_every_source()
    {
        QFETCH(QString, source);
        QFETCH(int, mode);
        QFETCH(QList<int>, outputs);
        Hub h(QByteArray("[General]\nevent_history=1\nsystem_mode=") + QByteArray::number(mode) + "\n");
        WebClient web;
        QVERIFY(web.open(h.web_port));
        QVERIFY(h.mcu->wait_gpo(kOff));

        QString history_source = source;
        panel_test::PanelClient panel;
        QTcpSocket peer;
        QLocalServer relay;
        const int changed = outputs.indexOf(1);
        if (source == "web") {
            web.send("set_gpo", { { "index", changed }, { "value", 1 } });
        } else if (source.startsWith("panel")) {
            const int p = source.mid(6).toInt();
            history_source = QStringLiteral("panel %1").arg(h.platform.panel_ports[size_t(p)]);
            QVERIFY(panel.greet(h.platform.panel_ports[size_t(p)]));
            panel.send(panel_value_frame(changed + 1, 1));
        } else if (source == "snmp") {
            QLocalSocket *line = snmp_relay(h, relay);
            QVERIFY(line);
            line->write("set\n.1.3.6.1.4.1.61904.16.3." + QByteArray::number(changed + 1) + "\ninteger 5\n");
        } else {
            QVERIFY(link_peer(h, peer));
            peer.write(linkpeer::states(0, outputs));
        }
        QVERIFY(h.mcu->wait_gpo(outputs));
        QVERIFY(web.wait_gpio([&](const QJsonObject &d) { return to_states(d.value("gpo")) == outputs; }));

        web.send("get_history", {});
        QVERIFY(QTest::qWaitFor([&] { return !web.of_type("history").isEmpty(); }, 3000));
        QJsonArray expected;
        for (int n = 0; n < 8; ++n) {
            if (outputs[n])
                expected.append(QJsonObject { { "what", QStringLiteral("gpo %1").arg(n + 1) }, { "old", 0 },
                                              { "new", 1 }, { "source", history_source } });
        }
        QJsonArray got;
        for (const QJsonValue &e : web.of_type("history").last().value("events").toArray()) {
            if (e.toObject().value("what").toString().startsWith("gpo"))
                got.append(history_event(e.toObject()));
        }
        QCOMPARE(got, expected);
        // The panels' LEDs and the SNMP table follow on the next tick.
        QLocalSocket *line = source == "snmp" ? relay.findChild<QLocalSocket *>() : snmp_relay(h, relay);
        QVERIFY(line);
        QTest::qWait(600);
        line->readAll();
        line->write("get\n.1.3.6.1.4.1.61904.16.3." + QByteArray::number(changed + 1) + "\n");
        QVERIFY(QTest::qWaitFor([&] { return line->canReadLine(); }, 3000));
        QTest::qWait(50);
        QVERIFY2(line->readAll().endsWith("INTEGER\n1\n"), "SNMP table not updated");
    }

    // Inputs go to the peer, the web clients and the history, with their source.
    void controller_inputs()
    {
        Hub h("[General]\nevent_history=1\nsystem_mode=1\n");
        WebClient web;
        QVERIFY(web.open(h.web_port));
        QTcpSocket peer;
        QVERIFY(link_peer(h, peer));
        linkpeer::drain(peer); // the refresh after the handshake
        const QList<int> inputs = { 0, 0, 1, 0, 0, 0, 0, 0 };
        h.mcu->report_inputs(inputs);
        QCOMPARE(linkpeer::read_n(peer, 48), linkpeer::states(1, inputs));
        QVERIFY(web.wait_gpio([&](const QJsonObject &d) { return to_states(d.value("gpi")) == inputs; }));
        web.send("get_history", {});
        QVERIFY(QTest::qWaitFor([&] { return !web.of_type("history").isEmpty(); }, 3000));
        const QJsonArray events = web.of_type("history").last().value("events").toArray();
        bool found = false;
        for (const QJsonValue &e : events)
            found = found || history_event(e.toObject())
                                 == QJsonObject { { "what", "gpi 3" }, { "old", 0 }, { "new", 1 }, { "source", "controller" } };
        QVERIFY(found);
    }

    // The RS-232 network port: the port's bytes to the client and back, open in standalone
    // mode only; an RFC 2217 client's rate lasts until it leaves, config.conf untouched.
    void rs232_tcp_port_routing_and_mode_rule()
    {
        const quint16 port = free_port();
        Hub h(QByteArray("[General]\nrs232_tcp_port=") + QByteArray::number(port)
              + "\nrs232_tcp_mode=raw\n");
        WebClient web;
        QVERIFY(web.open(h.web_port));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(3000));
        QTest::qWait(100);
        h.rs232.write("from the port");
        QVERIFY(QTest::qWaitFor([&] { return client.bytesAvailable() >= 13; }, 3000));
        QCOMPARE(client.readAll(), QByteArray("from the port"));
        client.write("to the port");
        QCOMPARE(h.rs232.read(11), QByteArray("to the port"));

        web.send("set_system", { { "system_mode", 1 } });
        QVERIFY(QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 3000));
        QTcpSocket refused;
        refused.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!refused.waitForConnected(1000));

        web.send("set_system", { { "system_mode", 2 }, { "rs232_tcp_mode", "rfc2217" } });
        const QByteArray config = [&] {
            QTest::qWait(300);
            return h.config_text();
        }();
        QTcpSocket rfc;
        rfc.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(rfc.waitForConnected(3000));
        rfc.write(QByteArray::fromHex("fffa2c0100002580fff0"));
        const QByteArray answer = QByteArray::fromHex("fffa2c6500002580fff0");
        QVERIFY(QTest::qWaitFor([&] { return rfc.bytesAvailable() >= 15 + answer.size(); }, 3000));
        QVERIFY(rfc.readAll().contains(answer));
        termios tio {};
        QCOMPARE(::tcgetattr(h.rs232.masterFd(), &tio), 0);
        QCOMPARE(::cfgetospeed(&tio), speed_t(B9600));
        rfc.disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] {
            ::tcgetattr(h.rs232.masterFd(), &tio);
            return ::cfgetospeed(&tio) == speed_t(B115200);
        }, 3000));
        QCOMPARE(h.config_text(), config);
        QVERIFY(config.contains("rs232_tcp_port") && !config.contains("rs232_tcp_mode"));
    }

    // A change of mode switches every output off, at the controller and for every client, and
    // moves the link ends; the same mode again leaves the outputs alone.
    void mode_change_switches_outputs_off()
    {
        Hub h;
        WebClient web;
        QVERIFY(web.open(h.web_port));
        web.send("set_gpo", { { "index", 4 }, { "value", 1 } });
        QVERIFY(h.mcu->wait_gpo({ 0, 0, 0, 0, 1, 0, 0, 0 }));
        web.send("set_system", { { "system_mode", 2 } });
        QTest::qWait(200);
        QCOMPARE(h.mcu->gpo_commands().last(), (QList<int> { 0, 0, 0, 0, 1, 0, 0, 0 }));

        // Standalone: the link server closes a peer before its handshake.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, h.platform.link_port);
        QVERIFY(QTest::qWaitFor([&] { return probe.state() == QAbstractSocket::UnconnectedState; }, 3000));
        QCOMPARE(probe.readAll(), QByteArray());
        web.send("set_system", { { "system_mode", 1 } });
        QVERIFY(h.mcu->wait_gpo(kOff));
        QVERIFY(web.wait_gpio([&](const QJsonObject &d) { return to_states(d.value("gpo")) == kOff; }));
        QTcpSocket peer;
        QVERIFY(link_peer(h, peer));
        // The outputs now follow the peer, not the web.
        web.send("set_gpo", { { "index", 0 }, { "value", 1 } });
        QTest::qWait(200);
        QCOMPARE(h.mcu->gpo_commands().last(), kOff);
        QVERIFY(h.config_text().contains("system_mode=1"));
    }

    // Link lost for the time-out in server mode: the safe outputs; back: the peer's again.
    void failsafe_on_link_loss()
    {
        Hub h("[General]\nsystem_mode=1\nfailsafe_timeout=1\nfailsafe_gpo=\"1,0,0,0,0,0,0,1\"\nevent_history=1\n");
        const QList<int> safe = { 1, 0, 0, 0, 0, 0, 0, 1 };
        WebClient web;
        QVERIFY(web.open(h.web_port));
        QVERIFY(h.mcu->wait_gpo(safe, 4000));
        QVERIFY(web.wait_gpio([&](const QJsonObject &d) { return d.value("failsafe").toInt() == 1; }));
        {
            QTcpSocket peer;
            QVERIFY(link_peer(h, peer));
            peer.write(linkpeer::states(0, { 0, 1, 0, 0, 0, 0, 0, 0 }));
            QVERIFY(h.mcu->wait_gpo({ 0, 1, 0, 0, 0, 0, 0, 0 }));
            QVERIFY(web.wait_gpio([&](const QJsonObject &d) { return d.value("failsafe").toInt() == 0 && d.value("link").toInt() == 1; }));
        }
        QVERIFY(h.mcu->wait_gpo(safe, 4000));
        web.send("get_history", {});
        QVERIFY(QTest::qWaitFor([&] { return !web.of_type("history").isEmpty(); }, 3000));
        QStringList sources;
        for (const QJsonValue &e : web.of_type("history").last().value("events").toArray())
            if (e.toObject().value("what").toString() == "gpo 8")
                sources << e.toObject().value("source").toString();
        QCOMPARE(sources, (QStringList { "failsafe", "peer", "failsafe" }));
        // A mode change is never a link loss.
        web.send("set_system", { { "system_mode", 2 } });
        QVERIFY(h.mcu->wait_gpo(kOff));
        QTest::qWait(1600);
        QCOMPARE(h.mcu->gpo_commands().last(), kOff);
    }

    // A panel flooding commands: web clients get at most the burst in a window, then the
    // latest state when it ends, and a keepalive answer is not held up behind them.
    void web_gpio_rate_limit()
    {
        Hub h;
        WebClient web;
        QVERIFY(web.open(h.web_port));
        panel_test::PanelClient panel;
        QVERIFY(panel.greet(h.platform.panel_ports[2]));
        QVERIFY(QTest::qWaitFor([&] { return web.got.size() >= 2; }, 3000));
        const int before = web.of_type("gpio").size();
        // Frames split across the listener's reads are lost, as the panel protocol has it;
        // the last command goes on its own so that it arrives whole.
        QByteArray flood;
        for (int k = 0; k < 1000; ++k)
            flood += panel_value_frame(1, k % 2 ? 0 : 7);
        panel.send(flood);
        web.send("keepalive", {});
        QVERIFY(QTest::qWaitFor([&] { return !web.of_type("keepalive").isEmpty(); }, 3000));
        QTest::qWait(100);
        panel.send(panel_value_frame(1, 3));
        QVERIFY(web.wait_gpio([&](const QJsonObject &d) { return to_states(d.value("gpo")).value(0) == 3; }, 3000));
        const int sent = web.of_type("gpio").size() - before;
        // The flood may straddle two windows, and the panel's arrival is a change of its own.
        QVERIFY2(sent <= 2 * (GpioRateLimit::BURST + 1), qPrintable(QString::number(sent)));
        QVERIFY(h.mcu->wait_gpo({ 3, 0, 0, 0, 0, 0, 0, 0 }));
    }

    void web_access_key_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("right key") << "?key=k%201" << true;
        QTest::newRow("no key") << "" << false;
        QTest::newRow("wrong key") << "?key=k%202" << false;
    }
    void web_access_key()
    {
        QFETCH(QString, query);
        QFETCH(bool, admitted);
        Hub h("[General]\nweb_key=k 1\n");
        WebClient web;
        QSignalSpy closed(&web.socket, &QWebSocket::disconnected);
        web.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/%2").arg(h.web_port).arg(query)));
        if (admitted) {
            QVERIFY(QTest::qWaitFor([&] { return web.got.size() >= 2; }, 3000));
            QCOMPARE(closed.count(), 0);
        } else {
            QVERIFY(closed.wait(3000));
            QCOMPARE(int(web.socket.closeCode()), int(QWebSocketProtocol::CloseCodePolicyViolated));
            QVERIFY(web.got.isEmpty());
        }
    }

    // A port that is taken leaves the unit without a web interface, and the log says why;
    // the other services run on.
    void web_port_taken_is_logged()
    {
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::Any, 0));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Web interface not available: port %1 ")
                                                    .arg(squatter.serverPort())));
        Hub h;
        h.hub.reset();
        h.web_port = squatter.serverPort();
        h.hub = std::make_unique<WebSocketServer>(h.web_port, false, nullptr, h.platform);
        panel_test::PanelClient panel;
        QVERIFY(panel.greet(h.platform.panel_ports[0]));
    }
};

QTEST_GUILESS_MAIN(tst_Hub)
#include "tst_hub.moc"

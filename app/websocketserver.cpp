#include "websocketserver.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include "ctrl_panel_server.h"
#include "vgpi-constants.h"
#include "hub-log.h"
#include "led.h"
#include "monotonic.h"
#include "rs232-line-settings.h"
#include "snmp_agent.h"
#include "tolvane-xmega.h"
#include "watchdog.h"
#include "web-protocol.h"
#include "web-tls-listener.h"

namespace {
const char *const kVersion = "1.9-r1 (Jun 24 2024)";
// Larger incoming web messages or frames close that client: one client must not be able
// to make the unit buffer an arbitrary amount of memory.
const quint64 kMaxWebMessage = 64 * 1024;
// A client that stops reading is dropped once this much is still unsent to it.
const qint64 kMaxWebUnsent = 1024 * 1024;
const int kTickMs = 500;
// Bytes from RS-232 network clients still to go out of the port past which the clients are
// no longer read, so that TCP holds the rest back instead of the port's queue dropping it.
const qint64 kRs232TcpBusy = 256 * 1024;
// Wrong-key connections held open at once until their refusal; each holds a socket.
const int kMaxRefusalsWaiting = 64;
} // namespace

// The order of construction is part of the contract: settings are loaded before the
// listener opens and before any service is given a setting, and the I/O controller link
// is created after the settings.
WebSocketServer::WebSocketServer(quint16 port, bool watchdog_flag, QObject *parent,
                                 const HubPlatform &platform)
    : QObject(parent),
      web_server(new QWebSocketServer(QStringLiteral("Echo Server"),
                                      QWebSocketServer::NonSecureMode, this)),
      gpi_server(platform.link_port),
      gpi_client(platform.link_port),
      serial_server(platform.rs232_device),
      panel_map(platform.panel_ports),
      link_led(QStringLiteral("LINK"), platform.led_root),
      mac_address_file(platform.mac_address_file)
{
    uptime.start();
    watchdog = std::make_unique<Watchdog>(watchdog_flag ? 1 : 0, platform.watchdog_device);
    link_led.set(0);

    for (int n = 1; n <= GPIO_CHANNELS; ++n) {
        gpi.append(0);
        gpo.append(0);
        gpi_names.append(QStringLiteral("GPI %1").arg(n));
        gpo_names.append(QStringLiteral("GPO %1").arg(n));
    }
    config_load();

    listen_web(port);

    xmega = std::make_unique<Tolvanexmega>(platform.controller_device);
    connect(xmega.get(), SIGNAL(msg_version(QString)), this, SLOT(msg_version(QString)));
    connect(&gpi_server, SIGNAL(cmd_gpo(QList<int>)), this, SLOT(cmd_gpo(QList<int>)));
    connect(&gpi_server, SIGNAL(refresh()), this, SLOT(refresh()));
    connect(&gpi_server, SIGNAL(cmd_serial(QByteArray)), this, SLOT(serial_data_eth(QByteArray)));
    connect(&gpi_client, SIGNAL(cmd_gpi(QList<int>)), this, SLOT(cmd_gpo(QList<int>)));
    connect(&gpi_client, SIGNAL(refresh()), this, SLOT(refresh()));
    connect(&gpi_client, SIGNAL(cmd_serial(QByteArray)), this, SLOT(serial_data_eth(QByteArray)));
    connect(xmega.get(), SIGNAL(msg_gpi(QList<int>)), this, SLOT(cmd_gpi(QList<int>)));
    xmega->send_cmd_gpi_request();
    xmega->send_cmd_version_request();
    xmega->send_cmd_gpo(gpo);

    gpi_client.set_dst(dst_ip);
    update_mode();

    connect(&serial_server, SIGNAL(serial_data(QByteArray)), this, SLOT(serial_data_in(QByteArray)));
    apply_rs232_settings();
    modbus.set_version(QLatin1String(kVersion));
    connect(&modbus, &Modbus_server::write_gpo, this, &WebSocketServer::modbus_write_gpo);
    connect(&mqtt, &Mqtt_client::set_output, this, &WebSocketServer::mqtt_set_output);
    connect(&rs232_tcp, &Rs232_tcp_server::port_data, this, &WebSocketServer::rs232_tcp_data);
    connect(&rs232_tcp, &Rs232_tcp_server::line_requested, this, &WebSocketServer::rs232_tcp_line);
    connect(&rs232_tcp, &Rs232_tcp_server::purge_requested, &serial_server, &SerialServer::purge);
    connect(&rs232_tcp, &Rs232_tcp_server::restore_settings, this,
            &WebSocketServer::rs232_tcp_restore);
    connect(&rs232_tcp, &Rs232_tcp_server::clients_changed, this,
            &WebSocketServer::rs232_tcp_clients);
    // Context rs232_tcp: the link ends with it, before the serial port goes.
    connect(&serial_server, &SerialServer::bytes_written, &rs232_tcp,
            [this]() { rs232_tcp_port_busy(); });
    apply_options();

    connect(&timer, SIGNAL(timeout()), this, SLOT(timer_timeout()));
    timer.start(kTickMs);
    gpio_window.setSingleShot(true);
    connect(&gpio_window, SIGNAL(timeout()), this, SLOT(gpio_window_end()));

    panel_a = std::make_unique<Ctrl_panel_server>(panel_map.port(0));
    connect(panel_a.get(), &Ctrl_panel_server::panel_cmd, this, &WebSocketServer::panel_a_cmd);
    panel_b = std::make_unique<Ctrl_panel_server>(panel_map.port(1));
    connect(panel_b.get(), &Ctrl_panel_server::panel_cmd, this, &WebSocketServer::panel_b_cmd);
    panel_a_2 = std::make_unique<Ctrl_panel_server>(panel_map.port(2));
    connect(panel_a_2.get(), &Ctrl_panel_server::panel_cmd, this, &WebSocketServer::panel_a_2_cmd);
    panel_b_2 = std::make_unique<Ctrl_panel_server>(panel_map.port(3));
    connect(panel_b_2.get(), &Ctrl_panel_server::panel_cmd, this, &WebSocketServer::panel_b_2_cmd);
    panel_c = std::make_unique<Ctrl_panel_server>(panel_map.port(4));
    connect(panel_c.get(), &Ctrl_panel_server::panel_cmd, this, &WebSocketServer::panel_c_cmd);

    snmp_agent = std::make_unique<Snmp_Agent>(nullptr, platform.snmp_socket);
    connect(snmp_agent.get(), &Snmp_Agent::signal_set_val, this, &WebSocketServer::signal_set_val);
    set_snmp_data();
    update_front_ends();
}

WebSocketServer::~WebSocketServer()
{
    if (web_listener)
        web_listener->close();
    web_server->close();
    if (web_tls)
        web_tls->close();
    // Taken out of the list first: a client socket reports its disconnection while it is
    // being deleted, and that must not reach a list that is being walked.
    const QList<QWebSocket *> to_delete = clients;
    clients.clear();
    fanout.clear();
    for (QWebSocket *client : to_delete) {
        client->disconnect(this);
        delete client;
    }
    panel_a.reset();
    panel_b.reset();
    panel_a_2.reset();
    panel_b_2.reset();
    panel_c.reset();
    snmp_agent.reset();
    watchdog.reset(); // disarms the hardware watchdog
    xmega.reset();
}

// A port that cannot be listened on leaves the unit without a web interface; the other
// services run on. With a certificate set, the port speaks only TLS: a certificate or key
// that cannot be read keeps it closed rather than open in the clear.
void WebSocketServer::listen_web(quint16 port)
{
    if (options.web_tls_cert.isEmpty() && options.web_tls_key.isEmpty()) {
        web_listener = new QTcpServer(this);
        if (web_listener->listen(QHostAddress::Any, port)) {
            connect(web_listener, &QTcpServer::newConnection, this, [this] {
                while (QTcpSocket *socket = web_listener->nextPendingConnection()) {
                    fanout.handed(socket);
                    web_server->handleConnection(socket);
                }
            });
            connect(web_server, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
            connect(web_server, SIGNAL(closed()), this, SIGNAL(closed()));
        } else {
            qCWarning(lc_web) << "Web interface not available: port" << port
                              << web_listener->errorString();
        }
        return;
    }
    QString why = QStringLiteral("web_tls_cert and web_tls_key must both be set");
    std::optional<QSslConfiguration> tls;
    if (!options.web_tls_cert.isEmpty() && !options.web_tls_key.isEmpty())
        tls = WebTlsListener::load(options.web_tls_cert, options.web_tls_key, &why);
    if (!tls) {
        qCWarning(lc_web).noquote() << "Web interface not available: TLS:" << why;
        return;
    }
    web_tls = new WebTlsListener(*tls, this);
    if (!web_tls->listen(QHostAddress::Any, port)) {
        qCWarning(lc_web) << "Web interface not available: port" << port
                          << web_tls->errorString();
        return;
    }
    connect(web_tls, &WebTlsListener::encrypted_connection, this, [this](QSslSocket *socket) {
        fanout.handed(socket);
        web_server->handleConnection(socket);
    });
    connect(web_server, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
}

// --- Web clients

void WebSocketServer::onNewConnection()
{
    QWebSocket *socket = web_server->nextPendingConnection();
    if (!socket)
        return;
    if (!web_key.admits(socket->requestUrl())) {
        // Refused before it hears anything; it never joins the client list.
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        refuse_key(socket);
        return;
    }
    socket->setMaxAllowedIncomingFrameSize(kMaxWebMessage);
    socket->setMaxAllowedIncomingMessageSize(kMaxWebMessage);
    connect(socket, SIGNAL(textMessageReceived(QString)), this, SLOT(processTextMessage(QString)));
    connect(socket, SIGNAL(disconnected()), this, SLOT(socketDisconnected()));
    clients.append(socket);
    fanout.adopt(socket);
    senddata(socket, gpio_data());
    senddata(socket, system_data());
}

// Held open, hearing nothing, until its delay is over; a guesser that waits for the answer
// makes one guess per delay. A crowd of them beyond the bound is cut off without an answer.
void WebSocketServer::refuse_key(QWebSocket *socket)
{
    const auto refuse = [socket] {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("access key"));
    };
    const QString address = LinkAllowList::ipv4_of(socket->peerAddress()).toString();
    const qint64 delay = key_guard.wrong_key(address, uptime.elapsed());
    if (delay == 0) {
        refuse();
        return;
    }
    if (refusals_waiting >= kMaxRefusalsWaiting) {
        socket->abort();
        return;
    }
    socket->setMaxAllowedIncomingFrameSize(kMaxWebMessage);
    socket->setMaxAllowedIncomingMessageSize(kMaxWebMessage);
    ++refusals_waiting;
    connect(socket, &QObject::destroyed, this, [this] { --refusals_waiting; });
    QTimer::singleShot(int(delay), socket, refuse);
}

void WebSocketServer::senddata(QWebSocket *pClient, QByteArray data)
{
    send_text(pClient, QString::fromUtf8(data));
}

// The frame is handed to the kernel at once: left to the event loop, a broadcast to many
// clients would first queue every frame and then poll all their sockets before the first
// one leaves, and enable and disable a write notifier for each.
void WebSocketServer::send_text(QWebSocket *client, const QString &text)
{
    client->sendTextMessage(text);
    client->flush();
    drop_if_stalled(client);
}

// The send itself is not checked; a client that has stopped reading is dropped before its
// backlog grows without bound. Its disconnection takes it out of the list later.
void WebSocketServer::drop_if_stalled(QWebSocket *client)
{
    if (client->bytesToWrite() > kMaxWebUnsent)
        client->abort();
}

// The message is framed once for all clients; only a client whose transport is not known
// (see WebFanout) has it converted and framed by QWebSocket.
void WebSocketServer::sendall(QByteArray data)
{
    const QByteArray frame = web_text_frame(data);
    QString text;
    // A copy: a send may abort a stalled client, which can leave the list on the way.
    const QList<QWebSocket *> to = clients;
    for (QWebSocket *client : to) {
        if (fanout.send(client, frame)) {
            drop_if_stalled(client);
            continue;
        }
        if (text.isNull())
            text = QString::fromUtf8(data);
        send_text(client, text);
    }
}

void WebSocketServer::sendall_gpio()
{
    const bool send = gpio_rate.request();
    if (gpio_rate.opened())
        gpio_window.start(GpioRateLimit::WINDOW_MS);
    if (send && !clients.isEmpty())
        sendall(gpio_data());
}

void WebSocketServer::gpio_window_end()
{
    if (gpio_rate.close() && !clients.isEmpty())
        sendall(gpio_data());
}

QByteArray WebSocketServer::gpio_data()
{
    return web_gpio_message(gpi, gpo, link, rs232_link, failsafe.flag());
}

QByteArray WebSocketServer::system_data()
{
    WebSystemInfo info;
    static_cast<HubSettings &>(info) = current_settings();
    info.version = QLatin1String(kVersion);
    info.version2 = version2;
    return web_system_message(info);
}

QByteArray WebSocketServer::get_alive()
{
    return web_keepalive_message();
}

// A setting the client sent replaces the stored one; one it left out stays as it is.
template <class T>
static void take_sent(T &stored, const std::optional<T> &sent)
{
    if (sent)
        stored = *sent;
}

void WebSocketServer::parse_set_system(QJsonObject data)
{
    const WebSetSystem s = web_parse_set_system(data);
    take_sent(dst_ip, s.dst_ip);
    take_sent(system_mode_new, s.system_mode);
    take_sent(baudrate, s.baudrate);
    take_sent(parity, s.parity);
    take_sent(gpi_names, s.gpi_names);
    take_sent(gpo_names, s.gpo_names);
    set_options(s);
    update_mode();
    apply_rs232_settings();
    apply_options();
    config_save();
    sendall_gpio();
    update_front_ends(); // names and mode
}

void WebSocketServer::parse_set_gpo(QJsonObject data)
{
    const WebSetGpo g = web_parse_set_gpo(data);
    // Outputs follow the peer unit in client and server mode.
    if (system_mode != 2)
        return;
    if (g.index < 0 || g.index >= GPIO_CHANNELS)
        return;
    QList<int> next = gpo;
    next[g.index] = g.value;
    set_outputs(next, QStringLiteral("web"));
    config_save();
}

void WebSocketServer::parse_message(QString data, QWebSocket *pClient)
{
    const WebRequest request = web_parse_request(data);
    switch (request.type) {
    case WebRequestType::SetSystem:
        parse_set_system(request.data);
        sendall(system_data());
        break;
    case WebRequestType::SetGpo:
        parse_set_gpo(request.data);
        sendall_gpio();
        break;
    case WebRequestType::Keepalive:
        senddata(pClient, get_alive());
        break;
    case WebRequestType::GetHistory:
        if (history.enabled())
            senddata(pClient, web_history_message(history.events()));
        break;
    case WebRequestType::Ignored:
        break;
    }
}

void WebSocketServer::processTextMessage(QString message)
{
    auto *socket = qobject_cast<QWebSocket *>(sender());
    if (socket)
        parse_message(message, socket);
}

void WebSocketServer::socketDisconnected()
{
    auto *socket = qobject_cast<QWebSocket *>(sender());
    if (!socket)
        return;
    clients.removeAll(socket);
    fanout.forget(socket);
    socket->deleteLater();
}

// --- Routing

void WebSocketServer::cmd_gpi(QList<int> list)
{
    gpi_server.send_gpi(list);
    gpi_client.send_gpo(list);
    history.record_states("gpi", gpi, list, QStringLiteral("controller"));
    gpi = list;
    sendall_gpio();
    update_front_ends();
}

// The peer's inputs, from either end of the link.
void WebSocketServer::cmd_gpo(QList<int> list)
{
    set_outputs(list, QStringLiteral("peer"));
}

void WebSocketServer::set_outputs(const QList<int> &list, const QString &source)
{
    xmega->send_cmd_gpo(list);
    history.record_states("gpo", gpo, list, source);
    gpo = list;
    sendall_gpio();
    update_front_ends();
}

void WebSocketServer::refresh()
{
    gpi_server.send_gpi(gpi);
    gpi_client.send_gpo(gpi);
}

void WebSocketServer::serial_data_in(QByteArray data)
{
    gpi_server.send_serial(data);
    gpi_client.send_serial(data);
    rs232_tcp.send_to_clients(data); // none outside standalone mode
    rs232_activity.bytes_arrived(monotonic_seconds());
}

void WebSocketServer::serial_data_eth(QByteArray data)
{
    serial_server.send(data);
}

void WebSocketServer::msg_version(QString version)
{
    version2 = version;
}

// A change of mode switches every output off; the link ends follow the mode.
void WebSocketServer::update_mode()
{
    if (system_mode_new != system_mode) {
        history.record(QStringLiteral("mode"), system_mode, system_mode_new, QStringLiteral("web"));
        system_mode = system_mode_new;
        failsafe.reset();
        set_outputs(QVector<int>(GPIO_CHANNELS, 0).toList(), QStringLiteral("web"));
    }
    switch (system_mode) {
    case 0:
        gpi_server.enable(0);
        gpi_client.enable(1);
        break;
    case 1:
        gpi_server.enable(1);
        gpi_client.enable(0);
        break;
    case 2:
        gpi_server.enable(0);
        gpi_client.enable(0);
        break;
    default:
        break;
    }
    gpi_client.set_dst(dst_ip);
    // In client and server mode the RS-232 port belongs to the unit link.
    rs232_tcp.set_open(system_mode == 2);
}

int WebSocketServer::baudrate_to_baud()
{
    return rs232_baud_of_index(baudrate);
}

QSerialPort::Parity WebSocketServer::parity_to_parity()
{
    return rs232_parity_of_index(parity);
}

void WebSocketServer::apply_rs232_settings()
{
    // While RS-232 network clients are connected the line is theirs; config.conf's settings
    // come back when the last one leaves.
    if (rs232_tcp.clients() > 0)
        return;
    serial_server.set_baud(baudrate_to_baud());
    serial_server.set_parity(parity_to_parity());
    rs232_tcp.set_line(rs232_config_line());
}

Rs232Line WebSocketServer::rs232_config_line()
{
    Rs232Line line;
    line.baud = baudrate_to_baud();
    line.parity = parity_to_parity();
    return line;
}

void WebSocketServer::rs232_tcp_data(QByteArray data)
{
    serial_server.send(data);
    rs232_tcp_port_busy();
}

void WebSocketServer::rs232_tcp_port_busy()
{
    rs232_tcp.set_port_busy(serial_server.unsent() > kRs232TcpBusy);
}

// Applies what differs from the line now; a setting the port refuses stays as it was, one a
// pseudo-terminal cannot show counts as taken. The answer to the client carries the result.
void WebSocketServer::rs232_tcp_line(const Rs232Line &wanted)
{
    Rs232Line now = rs232_tcp.line();
    const bool pty = serial_server.pseudo_terminal();
    if (wanted.baud != now.baud && serial_server.set_baud(wanted.baud))
        now.baud = wanted.baud;
    if (wanted.data_bits != now.data_bits
        && (serial_server.set_data_bits(wanted.data_bits) || pty))
        now.data_bits = wanted.data_bits;
    if (wanted.parity != now.parity && (serial_server.set_parity(wanted.parity) || pty))
        now.parity = wanted.parity;
    if (wanted.stop_bits != now.stop_bits
        && (serial_server.set_stop_bits(wanted.stop_bits) || pty))
        now.stop_bits = wanted.stop_bits;
    if (wanted.flow != now.flow && (serial_server.set_flow_control(wanted.flow) || pty))
        now.flow = wanted.flow;
    if (wanted.dtr != now.dtr && (serial_server.set_dtr(wanted.dtr) || pty))
        now.dtr = wanted.dtr;
    if (wanted.rts != now.rts && (serial_server.set_rts(wanted.rts) || pty))
        now.rts = wanted.rts;
    if (wanted.brk != now.brk && (serial_server.set_break(wanted.brk) || pty))
        now.brk = wanted.brk;
    rs232_tcp.set_line(now);
}

void WebSocketServer::rs232_tcp_restore()
{
    rs232_tcp_line(rs232_config_line());
}

// RS-232 bytes go to network clients as they arrive, not on the 10 ms poll.
void WebSocketServer::rs232_tcp_clients(int count)
{
    serial_server.set_immediate(options.rs232_immediate != 0 || count > 0);
    if (count == 0)
        rs232_tcp.set_port_busy(false);
}

// Client mode: the link client connected; server mode: a peer connected to the link
// server; otherwise any control panel connected.
int WebSocketServer::link_status()
{
    if (system_mode == 0)
        return gpi_client.status();
    if (system_mode == 1)
        return gpi_server.status();
    for (Ctrl_panel_server *panel :
         { panel_a.get(), panel_b.get(), panel_a_2.get(), panel_b_2.get(), panel_c.get() }) {
        if (panel->connection_status())
            return 1;
    }
    return 0;
}

void WebSocketServer::timer_timeout()
{
    const int s = link_status();
    link_led.set(s);
    if (s != link)
        history.record(QStringLiteral("link"), link, s,
                       QLatin1String(system_mode == 0 || system_mode == 1 ? "peer" : "panel"));
    if (const auto safe = failsafe.tick(system_mode, s, uptime.elapsed()))
        set_outputs(*safe, QStringLiteral("failsafe"));

    if (rs232_tcp.clients() > 0)
        rs232_tcp.set_modem_state(rfc2217::modem_state(serial_server.pinout()));

    const int r = rs232_activity.flag(monotonic_seconds());
    if (s != link || r != rs232_link) {
        link = s;
        rs232_link = r;
        sendall_gpio();
    }

    int panel = 0;
    for (Ctrl_panel_server *p :
         { panel_a.get(), panel_b.get(), panel_a_2.get(), panel_b_2.get(), panel_c.get() }) {
        if (p->connection_status()) {
            const auto l = panel_map.leds(panel, gpi, gpo);
            p->send_data(l[0], l[1], l[2], l[3], l[4]);
        }
        ++panel;
    }

    set_snmp_data();
    update_front_ends();
}

// Every command that is acted on is saved, as every other change of the outputs is.
void WebSocketServer::panel_command(int panel, int type, int data)
{
    const auto next = panel_map.command(panel, type, data, gpo);
    if (!next)
        return;
    set_outputs(*next, panel_map.source(panel));
    config_save();
}

void WebSocketServer::panel_a_cmd(int type, int data)
{
    panel_command(0, type, data);
}

void WebSocketServer::panel_b_cmd(int type, int data)
{
    panel_command(1, type, data);
}

void WebSocketServer::panel_a_2_cmd(int type, int data)
{
    panel_command(2, type, data);
}

void WebSocketServer::panel_b_2_cmd(int type, int data)
{
    panel_command(3, type, data);
}

void WebSocketServer::panel_c_cmd(int type, int data)
{
    panel_command(4, type, data);
}

// --- SNMP

void WebSocketServer::set_snmp_data()
{
    snmp_table.publish(*snmp_agent, gpi, gpo);
}

void WebSocketServer::signal_set_val(QString key, int val)
{
    const int output = SnmpTableBridge::output_of_key(key);
    if (output < 0)
        return;
    QList<int> next = gpo;
    next[output] = val ? 1 : 0;
    set_outputs(next, QStringLiteral("snmp"));
    config_save();
}

// --- Optional features, all off by default: with them off, nothing below changes a byte
// that the unit sends or stores.

void WebSocketServer::set_options(const WebSetSystem &s)
{
    hub_options_take_json(options, s.options);
}

void WebSocketServer::apply_options()
{
    gpi_server.set_allow(options.link_allow);
    gpi_server.set_psk(options.link_psk);
    gpi_client.set_psk(options.link_psk);
    serial_server.set_immediate(options.rs232_immediate != 0 || rs232_tcp.clients() > 0);
    rs232_tcp.set_allow(options.rs232_tcp_allow);
    rs232_tcp.set_mode(Rs232_tcp_server::mode_of(options.rs232_tcp_mode));
    rs232_tcp.set_port(quint16(qBound(0, options.rs232_tcp_port, 65535)));
    rs232_tcp.set_open(system_mode == 2);
    history.set_enabled(options.event_history != 0);
    failsafe.configure(options.failsafe_timeout, options.failsafe_gpo);
    web_key.set(options.web_key);
    modbus.set_allow(options.modbus_allow);
    modbus.set_port(quint16(qBound(0, options.modbus_port, 65535)));
    // Read when first needed: a unit without MQTT loads nothing for it.
    if (!options.mqtt_broker.isEmpty() && !mac_known) {
        mqtt.set_mac(mqtt_read_mac(mac_address_file));
        mac_known = true;
    }
    mqtt_config_t m;
    m.broker = options.mqtt_broker;
    m.user = options.mqtt_user;
    m.password = options.mqtt_password;
    m.topic = options.mqtt_topic;
    m.ca = options.mqtt_ca;
    m.discovery = options.mqtt_discovery;
    mqtt.configure(m);
}

// Cheap when nothing changed: each front end compares with what it last had.
void WebSocketServer::update_front_ends()
{
    const mqtt_state_t state { gpi, gpo, link, rs232_link, system_mode, failsafe.flag(),
                               gpi_names, gpo_names };
    modbus.set_state({ gpi, gpo, link, rs232_link, system_mode, failsafe.active() ? 1 : 0 });
    mqtt.set_state(state);
}

// Writes follow the web interface's rule: outputs follow the peer in client and server mode.
// The Modbus map has answered such a write with an exception already.
void WebSocketServer::modbus_write_gpo(QList<int> list)
{
    if (system_mode != 2 || list.size() != GPIO_CHANNELS)
        return;
    set_outputs(list, QStringLiteral("modbus"));
}

void WebSocketServer::mqtt_set_output(int index, int value)
{
    if (system_mode != 2 || index < 0 || index >= GPIO_CHANNELS)
        return;
    QList<int> next = gpo;
    next[index] = value;
    set_outputs(next, QStringLiteral("mqtt"));
}

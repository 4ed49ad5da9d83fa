#ifndef WEBSOCKETSERVER_H
#define WEBSOCKETSERVER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

#include "event-history.h"
#include "failsafe.h"
#include "gpi-client.h"
#include "gpi-server.h"
#include "gpio-rate-limit.h"
#include "hub-platform.h"
#include "led.h"
#include "modbus-server.h"
#include "mqtt-client.h"
#include "panel-port-map.h"
#include "rs232-activity.h"
#include "rs232-tcp-server.h"
#include "serial.h"
#include "settings.h"
#include "snmp-table-bridge.h"
#include "web-access-key.h"
#include "web-fanout.h"
#include "web-key-guard.h"

class QTcpServer;
class QWebSocket;
class QWebSocketServer;
class WebTlsListener;
class Tolvanexmega;
class Snmp_Agent;
class Watchdog;
class Ctrl_panel_server;

// The hub: owns every service of the device program and carries all traffic between them.
// Services never call one another; each signal ends in a slot here, and the slot hands its
// data to the small class that decides (app/README.md maps each behaviour to its file).
class WebSocketServer : public QObject
{
    Q_OBJECT
public:
    // `port` is the web interface's port; `platform` where the board's devices, the other
    // ports and paths are (the program passes the defaults).
    WebSocketServer(quint16 port, bool watchdog_flag, QObject *parent = nullptr,
                    const HubPlatform &platform = HubPlatform());
    ~WebSocketServer() override;

signals:
    void closed();

private slots:
    // Slot order is part of the hub's meta-object.
    void cmd_gpi(QList<int> gpi);
    void msg_version(QString version);
    void onNewConnection();
    void senddata(QWebSocket *pClient, QByteArray data);
    void sendall(QByteArray data);
    QByteArray gpio_data();
    QByteArray system_data();
    QByteArray get_alive();
    void parse_set_system(QJsonObject data);
    void parse_set_gpo(QJsonObject data);
    void parse_message(QString data, QWebSocket *pClient);
    void processTextMessage(QString message);
    void socketDisconnected();
    void cmd_gpo(QList<int> gpo);
    void refresh();
    void serial_data_in(QByteArray data);
    void serial_data_eth(QByteArray data);
    void timer_timeout();
    void panel_a_cmd(int type, int data);
    void panel_b_cmd(int type, int data);
    void panel_a_2_cmd(int type, int data);
    void panel_b_2_cmd(int type, int data);
    void panel_c_cmd(int type, int data);
    void signal_set_val(QString key, int val);
    void gpio_window_end();
    void modbus_write_gpo(QList<int> gpo);
    void mqtt_set_output(int index, int value);

private:
    void config_load();
    void config_save();
    HubSettings current_settings() const;
    void update_mode();
    void set_snmp_data();
    int baudrate_to_baud();
    QSerialPort::Parity parity_to_parity();
    void apply_rs232_settings();
    // The RS-232 network port (rs232_tcp_*): its clients own the line while they are there.
    Rs232Line rs232_config_line();
    void rs232_tcp_data(QByteArray data);
    void rs232_tcp_line(const Rs232Line &wanted);
    void rs232_tcp_restore();
    void rs232_tcp_clients(int count);
    void rs232_tcp_port_busy();

    // The one path of every output change: the controller, the history and the web clients
    // learn of it here; the panels and the SNMP table read the outputs on the next tick.
    // `source` says who caused it ("peer", "panel 10012", "web", "snmp", "failsafe", ...).
    void set_outputs(const QList<int> &list, const QString &source);
    void panel_command(int panel, int type, int data);
    int link_status();
    // Optional features (all off by default).
    void apply_options();
    void set_options(const struct WebSetSystem &s);
    void sendall_gpio();
    // The front ends (Modbus/TCP, MQTT) learn of every change of state from here.
    void update_front_ends();
    void send_text(QWebSocket *client, const QString &text);
    void drop_if_stalled(QWebSocket *client);
    void listen_web(quint16 port);
    // A wrong access key is answered only after the guard's delay.
    void refuse_key(QWebSocket *socket);

    QWebSocketServer *web_server;
    // The web port's listener in the clear; web_server runs the handshakes it hands over.
    QTcpServer *web_listener = nullptr;
    // Only while web_tls_cert and web_tls_key are set: the TLS side of the web port.
    WebTlsListener *web_tls = nullptr;
    QList<QWebSocket *> clients;
    WebFanout fanout;
    // Times the rate limit's window of "gpio" messages.
    QTimer gpio_window;
    GpioRateLimit gpio_rate;
    Gpi_server gpi_server;
    Gpi_client gpi_client;
    std::unique_ptr<Tolvanexmega> xmega;
    SerialServer serial_server;
    QTimer timer;
    int link = 0;
    int rs232_link = 0;
    Rs232Activity rs232_activity;
    int system_mode = 2;
    int system_mode_new = 2;
    QString dst_ip;
    QList<int> gpi;
    QList<int> gpo;
    QList<QString> gpi_names;
    QList<QString> gpo_names;
    // What config.conf holds, when known; a save that would not change it writes nothing.
    std::optional<HubSettings> stored_settings;
    bool save_failed = false; // logged once until a save succeeds again
    QString version2;
    int baudrate = 0;
    int parity = 0;
    std::unique_ptr<Snmp_Agent> snmp_agent;
    SnmpTableBridge snmp_table;
    std::unique_ptr<Watchdog> watchdog;
    // Teardown deletes them first, in this order, then the SNMP agent, the watchdog and the
    // controller link (the destructor says so explicitly).
    std::unique_ptr<Ctrl_panel_server> panel_a;
    std::unique_ptr<Ctrl_panel_server> panel_b;
    std::unique_ptr<Ctrl_panel_server> panel_a_2;
    std::unique_ptr<Ctrl_panel_server> panel_b_2;
    std::unique_ptr<Ctrl_panel_server> panel_c;
    PanelPortMap panel_map;
    Led link_led;
    QString mac_address_file;
    bool mac_known = false;

    HubOptions options;
    WebAccessKey web_key;
    WebKeyGuard key_guard;
    // Refusals waiting out their delay; past the bound a wrong key is cut off at once.
    int refusals_waiting = 0;
    EventHistory history;
    Failsafe failsafe;
    QElapsedTimer uptime; // the failsafe's clock

    // Front ends beyond the unit's basic services, all off by default.
    Modbus_server modbus;
    Mqtt_client mqtt;
    Rs232_tcp_server rs232_tcp;
};

#endif

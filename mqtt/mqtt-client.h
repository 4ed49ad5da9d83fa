#ifndef MQTT_CLIENT_H
#define MQTT_CLIENT_H

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

#include "mqtt-backoff.h"
#include "mqtt-config.h"
#include "mqtt-state.h"
#include "mqtt-topics.h"
#include "repeat-log.h"

class QHostInfo;
class QSocketNotifier;
struct mosquitto;

// The unit's MQTT front end: keeps one connection to the configured broker, publishes the
// unit's state there (retained, QoS 1) and turns output commands into set_output().
//
// It runs in the program's one event loop: the broker's name is resolved by QHostInfo, the
// connection is opened without waiting (libmosquitto's asynchronous connect to the resolved
// address on a non-blocking socket), its socket is watched by notifiers and its keepalive
// driven by a timer, so an unreachable, silent or unresolvable broker never holds the loop.
// While there is no connection nothing queues: the latest state is kept and all of it is
// published again after each connect.
class Mqtt_client : public QObject
{
    Q_OBJECT
public:
    // Seconds between MQTT keepalive pings; a broker that stops answering is dropped after
    // one and a half times this.
    static constexpr int KEEPALIVE_S = 30;
    // A connection the broker has not accepted within this time is given up.
    static constexpr int CONNECT_TIMEOUT_MS = 10000;
    // Publications not yet acknowledged by the broker; beyond this changes wait (only the
    // latest state goes out once the broker catches up), so a broker that reads slowly cannot
    // make the unit queue without bound.
    static constexpr int MAX_IN_FLIGHT = 200;

    explicit Mqtt_client(QObject *parent = nullptr);
    // Closes the connection without an MQTT goodbye, so the broker publishes the will.
    ~Mqtt_client() override;

    // New settings. An empty broker closes the connection and keeps it closed; any change
    // reconnects; the same settings again change nothing.
    void configure(const mqtt_config_t &config);
    // The unit's MAC as twelve lower-case hex digits (mqtt_read_mac()): in the default topic,
    // the client id and the discovery ids. A change reconnects.
    void set_mac(const QString &twelve_hex);
    // The unit's state, pushed on every change; what differs from the last publication goes
    // out while connected.
    void set_state(const mqtt_state_t &state);

    // Whether the broker has accepted the current connection.
    bool connected() const { return is_connected; }
    // Publications the broker has not acknowledged yet (at most MAX_IN_FLIGHT).
    int unacknowledged() const { return in_flight; }
    // The topic publications start with ("" while off).
    QString base_topic() const;

signals:
    // An accepted "<topic>/output/<n>/set": output index (from 0) to value 0 or 1. Emitted in
    // standalone mode only.
    void set_output(int index, int value);
    // The broker accepted a connection (true) or it ended (false).
    void connection_changed(bool connected);

private:
    struct Deleter
    {
        void operator()(mosquitto *m) const;
    };

    void restart();
    void drop();
    void retry_later();
    void attempt();
    void host_found(const QHostInfo &info);
    void connect_to(const QHostAddress &address);
    bool setup_tls(mosquitto *m);
    // Runs libmosquitto's share of work without waiting, then acts on what it reported.
    void run_loop();
    void after_loop(int rc);
    void update_notifiers();
    void publish(const QList<MqttMessage> &messages);
    void fail(const QString &why);
    QString where() const;

    static void on_connect(mosquitto *, void *self, int rc);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_message(mosquitto *, void *self, const struct mosquitto_message *message);

    mqtt_config_t config;
    QString mac = QStringLiteral("000000000000");
    mqtt_state_t state;
    std::optional<mqtt_broker_t> broker;
    std::unique_ptr<MqttTopics> topics;
    MqttBackoff backoff;
    QElapsedTimer clock;

    std::unique_ptr<mosquitto, Deleter> mosq;
    std::unique_ptr<QSocketNotifier> read_notifier;
    std::unique_ptr<QSocketNotifier> write_notifier;
    QTimer misc_timer;      // keepalive and resends while a connection exists
    QTimer retry_timer;     // the next attempt, after the back-off
    QTimer connect_timer;   // no answer to the connect
    int lookup_id = -1;
    bool is_connected = false;
    int in_flight = 0;
    bool held = false;      // a change waits for acknowledgements

    // What libmosquitto's callbacks reported during the last loop run.
    std::optional<int> connack;
    bool lost = false;
    // Output commands decided during the loop run, emitted after it, so that whatever the
    // hub does on set_output() finds libmosquitto outside its own calls. One run reads a
    // bounded number of packets; more than MAX_RECEIVED are dropped.
    static constexpr int MAX_RECEIVED = 64;
    QList<mqtt_command_t> received;

    RepeatLog failure_log;
    RepeatLog refused_log;
    RepeatLog command_log;
};

#endif

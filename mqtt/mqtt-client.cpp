#include "mqtt-client.h"

#include <QFile>
#include <QHostInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "mqtt-log.h"

namespace {

void library_init()
{
    static const int done = [] {
        mosquitto_lib_init();
        return 1;
    }();
    Q_UNUSED(done);
}

// What a dropped line of the log shows of an incoming message: enough to recognise it.
QString shortened(const QByteArray &bytes, int max = 64)
{
    QString t = QString::fromUtf8(bytes.left(max));
    if (bytes.size() > max)
        t += QStringLiteral("...");
    return t;
}

// libmosquitto 2.0 sets up its TLS bookkeeping (the index under which its certificate check
// finds the client) only when it builds a TLS context itself; with a context given through
// MOSQ_OPT_SSL_CTX its check then finds no client and fails every handshake. One throwaway
// TLS connect to a listener of our own on loopback makes it build one, once per process. The
// connect is non-blocking and never waits for an answer.
bool warm_up_tls(const QByteArray &ca)
{
    static bool done = false;
    if (done)
        return true;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
        && ::listen(listener, 1) == 0
        && ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        mosquitto *dummy = mosquitto_new(nullptr, true, nullptr);
        if (dummy && mosquitto_tls_set(dummy, ca.constData(), nullptr, nullptr, nullptr, nullptr)
                    == MOSQ_ERR_SUCCESS) {
            mosquitto_connect_async(dummy, "127.0.0.1", ntohs(a.sin_port), 60);
            done = true;
        }
        mosquitto_destroy(dummy);
    }
    ::close(listener);
    return done;
}

} // namespace

void Mqtt_client::Deleter::operator()(mosquitto *m) const
{
    mosquitto_destroy(m);
}

Mqtt_client::Mqtt_client(QObject *parent)
    : QObject(parent),
      failure_log(QStringLiteral("mqtt: connection failed:"), lc_mqtt),
      refused_log(QStringLiteral("mqtt: broker refused the connection:"), lc_mqtt),
      command_log(QStringLiteral("mqtt: command ignored:"), lc_mqtt)
{
    clock.start();
    misc_timer.setInterval(2000);
    connect(&misc_timer, &QTimer::timeout, this, &Mqtt_client::run_loop);
    retry_timer.setSingleShot(true);
    connect(&retry_timer, &QTimer::timeout, this, &Mqtt_client::attempt);
    connect_timer.setSingleShot(true);
    connect(&connect_timer, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("no answer from %1 within %2 s")
                     .arg(where())
                     .arg(CONNECT_TIMEOUT_MS / 1000));
    });
}

Mqtt_client::~Mqtt_client()
{
    // Whoever listens may be gone already.
    blockSignals(true);
    if (lookup_id >= 0)
        QHostInfo::abortHostLookup(lookup_id);
    drop();
}

void Mqtt_client::configure(const mqtt_config_t &c)
{
    if (c == config)
        return;
    config = c;
    restart();
}

void Mqtt_client::set_mac(const QString &twelve_hex)
{
    if (twelve_hex == mac)
        return;
    mac = twelve_hex;
    if (topics)
        restart();
}

void Mqtt_client::set_state(const mqtt_state_t &s)
{
    // The hub pushes on every tick as well; an unchanged state costs one comparison.
    if (s == state)
        return;
    state = s;
    if (is_connected && !held)
        publish(topics->changed(state));
}

QString Mqtt_client::base_topic() const
{
    return topics ? topics->base() : QString();
}

QString Mqtt_client::where() const
{
    return broker ? QStringLiteral("%1:%2").arg(broker->host).arg(broker->port) : QString();
}

void Mqtt_client::restart()
{
    const bool was_on = bool(topics);
    if (lookup_id >= 0)
        QHostInfo::abortHostLookup(lookup_id);
    lookup_id = -1;
    retry_timer.stop();
    drop();
    topics.reset();
    broker.reset();
    backoff = MqttBackoff();
    if (config.broker.trimmed().isEmpty()) {
        if (was_on)
            qCDebug(lc_mqtt) << "mqtt: off";
        return;
    }
    broker = mqtt_parse_broker(config.broker, !config.ca.isEmpty());
    if (!broker) {
        qCWarning(lc_mqtt) << "mqtt: broker setting is not host[:port]:" << config.broker;
        return;
    }
    const QString base = mqtt_base_topic(config.topic, mac);
    QString wanted = config.topic;
    while (wanted.endsWith(QLatin1Char('/')))
        wanted.chop(1);
    if (!config.topic.isEmpty() && base != wanted)
        qCWarning(lc_mqtt) << "mqtt: topic not usable, publishing under" << base << "instead of"
                           << config.topic;
    topics = std::make_unique<MqttTopics>(base, mac, config.discovery != 0);
    attempt();
}

void Mqtt_client::drop()
{
    connect_timer.stop();
    misc_timer.stop();
    read_notifier.reset();
    write_notifier.reset();
    // Without a DISCONNECT packet: the broker publishes the will "offline".
    mosq.reset();
    in_flight = 0;
    held = false;
    connack.reset();
    lost = false;
    received.clear();
    if (is_connected) {
        is_connected = false;
        emit connection_changed(false);
    }
}

void Mqtt_client::fail(const QString &why)
{
    if (failure_log.pass())
        qCWarning(lc_mqtt).noquote() << "mqtt: connection failed:" << why;
    drop();
    retry_later();
}

void Mqtt_client::retry_later()
{
    const qint64 now = clock.elapsed();
    retry_timer.start(int(backoff.failed(now) - now));
}

void Mqtt_client::attempt()
{
    if (!broker)
        return;
    QHostAddress address;
    if (address.setAddress(broker->host)) {
        connect_to(address);
        return;
    }
    // In Qt's lookup thread: a slow or missing name server never holds the event loop.
    lookup_id = QHostInfo::lookupHost(broker->host, this, &Mqtt_client::host_found);
}

void Mqtt_client::host_found(const QHostInfo &info)
{
    if (info.lookupId() != lookup_id)
        return;
    lookup_id = -1;
    QHostAddress chosen;
    for (const QHostAddress &a : info.addresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            chosen = a;
            break;
        }
        if (chosen.isNull())
            chosen = a;
    }
    if (chosen.isNull()) {
        fail(QStringLiteral("cannot resolve %1: %2")
                     .arg(broker->host,
                          info.error() != QHostInfo::NoError ? info.errorString()
                                                             : QStringLiteral("no address")));
        return;
    }
    connect_to(chosen);
}

bool Mqtt_client::setup_tls(mosquitto *m)
{
    // The broker's certificate must name the configured host. libmosquitto would check it
    // against the address it connects to, which is the resolved one; so its own check is
    // off and OpenSSL checks the configured name during the chain verification instead.
    const QByteArray ca = QFile::encodeName(config.ca);
    if (!warm_up_tls(ca)) {
        qCWarning(lc_mqtt) << "mqtt: CA certificate file not usable:" << config.ca;
        return false;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return false;
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    const QByteArray host = broker->host.toUtf8();
    QHostAddress literal;
    const int named = literal.setAddress(broker->host)
            ? X509_VERIFY_PARAM_set1_ip_asc(param, host.constData())
            : X509_VERIFY_PARAM_set1_host(param, host.constData(), size_t(host.size()));
    // libmosquitto takes its own reference to the context.
    const int given = mosquitto_opts_set(m, MOSQ_OPT_SSL_CTX, ctx);
    SSL_CTX_free(ctx);
    if (named != 1 || given != MOSQ_ERR_SUCCESS)
        return false;
    mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1);
    const int rc = mosquitto_tls_set(m, ca.constData(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        qCWarning(lc_mqtt) << "mqtt: CA certificate file not usable:" << config.ca
                           << mosquitto_strerror(rc);
        return false;
    }
    mosquitto_tls_insecure_set(m, true);
    return true;
}

void Mqtt_client::connect_to(const QHostAddress &address)
{
    // Only once a broker is configured: a unit without MQTT never initialises the library
    // (nor OpenSSL under it).
    library_init();
    const QByteArray id = QStringLiteral("tolvane-%1").arg(mac).toUtf8();
    std::unique_ptr<mosquitto, Deleter> m(mosquitto_new(id.constData(), true, this));
    if (!m) {
        fail(QStringLiteral("cannot create a client: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    mosquitto_connect_callback_set(m.get(), &Mqtt_client::on_connect);
    mosquitto_disconnect_callback_set(m.get(), &Mqtt_client::on_disconnect);
    mosquitto_publish_callback_set(m.get(), &Mqtt_client::on_publish);
    mosquitto_message_callback_set(m.get(), &Mqtt_client::on_message);
    const QByteArray status = topics->status_topic().toUtf8();
    const QByteArray offline = MqttTopics::offline();
    mosquitto_will_set(m.get(), status.constData(), offline.size(), offline.constData(), 1, true);
    if (!config.user.isEmpty()) {
        mosquitto_username_pw_set(m.get(), config.user.toUtf8().constData(),
                                  config.password.isEmpty() ? nullptr
                                                            : config.password.toUtf8().constData());
    }
    if (!config.ca.isEmpty() && !setup_tls(m.get())) {
        fail(QStringLiteral("TLS to %1 not set up").arg(where()));
        return;
    }
    qCDebug(lc_mqtt).noquote() << "mqtt: connecting to" << where() << "at" << address.toString();
    // Asynchronous: the socket is non-blocking before connect(), which returns at once; the
    // CONNECT packet goes out once the notifier sees the socket writable.
    const int rc = mosquitto_connect_bind_async(m.get(), address.toString().toLatin1().constData(),
                                                broker->port, KEEPALIVE_S, nullptr);
    mosq = std::move(m);
    if (rc != MOSQ_ERR_SUCCESS) {
        fail(QStringLiteral("%1: %2").arg(where(), QString::fromLocal8Bit(
                                                   rc == MOSQ_ERR_ERRNO ? strerror(errno)
                                                                        : mosquitto_strerror(rc))));
        return;
    }
    connect_timer.start(CONNECT_TIMEOUT_MS);
    misc_timer.start();
    update_notifiers();
}

void Mqtt_client::update_notifiers()
{
    if (!mosq)
        return;
    const int fd = mosquitto_socket(mosq.get());
    if (fd < 0) {
        read_notifier.reset();
        write_notifier.reset();
        return;
    }
    if (!read_notifier || read_notifier->socket() != fd) {
        // libmosquitto opens it without close-on-exec; a program the unit starts must not
        // keep the broker connection open after the unit closed it.
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        read_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(read_notifier.get(), &QSocketNotifier::activated, this, &Mqtt_client::run_loop);
        write_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connect(write_notifier.get(), &QSocketNotifier::activated, this, &Mqtt_client::run_loop);
    }
    write_notifier->setEnabled(mosquitto_want_write(mosq.get()));
}

void Mqtt_client::run_loop()
{
    if (!mosq)
        return;
    // A zero timeout: libmosquitto looks at its socket without waiting, reads and writes what
    // it can (the TLS handshake too) and sends its keepalive when due.
    after_loop(mosquitto_loop(mosq.get(), 0, 1));
}

void Mqtt_client::after_loop(int rc)
{
    if (connack) {
        const int code = *connack;
        connack.reset();
        if (code != 0) {
            if (refused_log.pass())
                qCWarning(lc_mqtt).noquote() << "mqtt: broker refused the connection:" << where()
                                             << mosquitto_connack_string(code);
            drop();
            retry_later();
            return;
        }
        connect_timer.stop();
        backoff.accepted();
        is_connected = true;
        qCDebug(lc_mqtt).noquote() << "mqtt: connected to" << where() << "as" << topics->base();
        const QByteArray filter = topics->command_filter().toUtf8();
        mosquitto_subscribe(mosq.get(), nullptr, filter.constData(), 1);
        publish(topics->all(state));
        emit connection_changed(true);
        if (!mosq)
            return;
    }
    if (lost || rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq.get()) < 0) {
        const bool was = is_connected;
        const QString why = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(strerror(errno))
                                                 : QString::fromLocal8Bit(mosquitto_strerror(rc));
        if (was)
            qCWarning(lc_mqtt).noquote() << "mqtt: connection to" << where() << "lost:" << why;
        if (was) {
            drop();
            retry_later();
        } else {
            fail(QStringLiteral("%1: %2").arg(where(), why));
        }
        return;
    }
    if (held && in_flight < MAX_IN_FLIGHT / 2) {
        held = false;
        publish(topics->changed(state));
    }
    update_notifiers();
    const QList<mqtt_command_t> commands = received;
    received.clear();
    // Last: a slot may reconfigure, and so end this connection.
    for (const mqtt_command_t &c : commands)
        emit set_output(c.index, c.value);
}

void Mqtt_client::publish(const QList<MqttMessage> &messages)
{
    for (const MqttMessage &m : messages) {
        if (in_flight >= MAX_IN_FLIGHT) {
            // The rest, and later changes, go out as one diff when the broker catches up.
            held = true;
            break;
        }
        const QByteArray topic = m.topic.toUtf8();
        const int rc = mosquitto_publish(mosq.get(), nullptr, topic.constData(), m.payload.size(),
                                         m.payload.constData(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS)
            ++in_flight;
        else if (failure_log.pass())
            qCWarning(lc_mqtt) << "mqtt: cannot publish" << m.topic << mosquitto_strerror(rc);
    }
    update_notifiers();
}

void Mqtt_client::on_connect(mosquitto *, void *self, int rc)
{
    static_cast<Mqtt_client *>(self)->connack = rc;
}

void Mqtt_client::on_disconnect(mosquitto *, void *self, int)
{
    static_cast<Mqtt_client *>(self)->lost = true;
}

void Mqtt_client::on_publish(mosquitto *, void *self, int)
{
    auto *c = static_cast<Mqtt_client *>(self);
    if (c->in_flight > 0)
        --c->in_flight;
}

void Mqtt_client::on_message(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *c = static_cast<Mqtt_client *>(self);
    const QByteArray topic(message->topic);
    const QByteArray payload(static_cast<const char *>(message->payload),
                             message->payloadlen > 0 ? message->payloadlen : 0);
    const mqtt_command_t cmd = c->topics->command(topic, payload, c->state.mode);
    if (cmd.result == MqttCommandResult::Accepted && c->received.size() < MAX_RECEIVED) {
        c->received.append(cmd);
        return;
    }
    if (c->command_log.pass())
        qCDebug(lc_mqtt).noquote() << "mqtt: command ignored:" << shortened(topic)
                                   << shortened(payload) << "-"
                                   << (cmd.result == MqttCommandResult::Accepted
                                               ? QStringLiteral("too many at once")
                                               : MqttTopics::reason(cmd.result));
}

// A whole hub in the test's own process: pseudo-terminals for the controller line and the
// RS-232 port, free ports for the web, link and panel listeners, a folder for config.conf,
// the LED files and the SNMP relay's socket. Everything runs in the test's event loop.
#ifndef HUB_FIXTURE_H
#define HUB_FIXTURE_H

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>

#include "codec-7391.h"
#include "hub-platform.h"
#include "pseudoterminal.h"
#include "rx-7391.h"
#include "test-helpers.h"
#include "websocketserver.h"

namespace hub_test {

inline QList<int> states(std::initializer_list<int> v)
{
    return QList<int>(v);
}

inline QList<int> to_states(const QJsonValue &array)
{
    QList<int> out;
    for (const QJsonValue &v : array.toArray())
        out.append(v.toInt());
    return out;
}

// A control panel's value frame: button `command` (counted from 1) with `value`.
inline QByteArray panel_value_frame(int command, int value)
{
    QByteArray f = QByteArray::fromHex("0000000b0002");
    f += char(command >> 8);
    f += char(command & 0xff);
    f += char(1);
    f += char(value >> 8);
    f += char(value & 0xff);
    return f;
}

// Plays the I/O controller on the master of its pseudo-terminal: acknowledges every frame at
// once and keeps the messages it got.
class McuLine
{
public:
    explicit McuLine(PseudoTerminal &pty) : pty(pty), notifier(pty.masterFd(), QSocketNotifier::Read)
    {
        QObject::connect(&notifier, &QSocketNotifier::activated, [this] { pump(); });
    }

    void pump()
    {
        rx.append(pty.readAvailable());
        QByteArray message;
        while (rx.next(&message)) {
            messages.append(message);
            send(QByteArray(2, '\0')); // acknowledgement
        }
    }

    void send(const QByteArray &message)
    {
        QByteArray frame(2 * message.size() + 8, '\0');
        frame.resize(encode_7391(message.constData(), message.size(), frame.data()));
        pty.write(frame);
    }

    void report_inputs(const QList<int> &gpi)
    {
        QByteArray m(1, '\x03');
        for (int v : gpi)
            m.append(char(v));
        send(m);
    }

    // The output commands received so far, oldest first.
    QList<QList<int>> gpo_commands() const
    {
        QList<QList<int>> out;
        for (const QByteArray &m : messages) {
            if (m.size() == 9 && m.at(0) == '\x05') {
                QList<int> s;
                for (int k = 1; k < 9; ++k)
                    s.append(quint8(m.at(k)));
                out.append(s);
            }
        }
        return out;
    }

    bool wait_gpo(const QList<int> &want, int timeout_ms = 3000)
    {
        return QTest::qWaitFor([&] { return !gpo_commands().isEmpty() && gpo_commands().last() == want; },
                               timeout_ms);
    }

    QList<QByteArray> messages;

private:
    PseudoTerminal &pty;
    QSocketNotifier notifier;
    Rx7391 rx;
};

// A browser's WebSocket: keeps every message it got, decoded.
class WebClient
{
public:
    WebClient()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString &t) { got.append(QJsonDocument::fromJson(t.toUtf8()).object()); });
    }

    bool open(quint16 port, const QString &query = QString())
    {
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/%2").arg(port).arg(query)));
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    void send(const QString &type, const QJsonObject &data)
    {
        socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject { { "type", type }, { "data", data } }).toJson()));
    }

    QList<QJsonObject> of_type(const QString &type) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &m : got)
            if (m.value("type").toString() == type)
                out.append(m.value("data").toObject());
        return out;
    }

    // Waits for a "gpio" message that satisfies `check`.
    template <class F>
    bool wait_gpio(F check, int timeout_ms = 3000)
    {
        return QTest::qWaitFor([&] {
            const auto list = of_type(QStringLiteral("gpio"));
            return !list.isEmpty() && check(list.last());
        }, timeout_ms);
    }

    QWebSocket socket;
    QList<QJsonObject> got;
};

// One hub on its own pseudo-terminals, ports and folders. `config` is config.conf's text.
class Hub
{
public:
    explicit Hub(const QByteArray &config = QByteArray())
    {
        QDir(dir.path()).mkpath(QStringLiteral("leds/LINK"));
        QDir(dir.path()).mkpath(QStringLiteral("config"));
        write_config(config);
        platform.controller_device = controller.slavePath();
        platform.rs232_device = rs232.slavePath();
        platform.link_port = free_port();
        for (quint16 &p : platform.panel_ports)
            p = free_port();
        platform.snmp_socket = dir.path() + QStringLiteral("/sock.unix");
        platform.watchdog_device = dir.path() + QStringLiteral("/watchdog");
        platform.led_root = dir.path() + QStringLiteral("/leds/");
        web_port = free_port();
        mcu = std::make_unique<McuLine>(controller);
        hub = std::make_unique<WebSocketServer>(web_port, false, nullptr, platform);
    }

    // QSettings resolves its folder once per process: every hub of a test binary shares it,
    // so each hub writes its file anew. A new modification time makes QSettings read it
    // again even when its size is unchanged.
    static QString config_home()
    {
        static QTemporaryDir home;
        return home.path();
    }
    void write_config(const QByteArray &text)
    {
        QFile f(config_home() + QStringLiteral("/config.conf"));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
        f.flush();
        static int tick = 0;
        f.setFileTime(QDateTime::currentDateTime().addSecs(++tick), QFileDevice::FileModificationTime);
    }
    QByteArray config_text() const
    {
        QFile f(config_home() + QStringLiteral("/config.conf"));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    QByteArray led() const
    {
        QFile f(platform.led_root + QStringLiteral("LINK/brightness"));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    QTemporaryDir dir;
    PseudoTerminal controller;
    PseudoTerminal rs232;
    HubPlatform platform;
    quint16 web_port = 0;
    std::unique_ptr<McuLine> mcu;
    std::unique_ptr<WebSocketServer> hub; // last: it goes first
};

} // namespace hub_test

#endif

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

#include "web-fanout.h"

// The web port as the hub runs it: a TCP listener hands each connection to the WebSocket
// server, and the fan-out learns of both ends.
class Port : public QObject
{
public:
    Port()
    {
        listener.listen(QHostAddress::LocalHost, 0);
        connect(&listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = listener.nextPendingConnection()) {
                fanout.handed(s);
                server.handleConnection(s);
            }
        });
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *c = server.nextPendingConnection()) {
                c->setParent(this);
                clients.append(c);
                fanout.adopt(c);
            }
        });
    }

    // A client connected and known on both ends.
    std::unique_ptr<QWebSocket> connect_client()
    {
        auto client = std::make_unique<QWebSocket>();
        const int before = clients.size();
        client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(listener.serverPort())));
        if (!QTest::qWaitFor([&] { return clients.size() > before; }, 5000))
            return nullptr;
        return client;
    }

    QTcpServer listener;
    QWebSocketServer server { QStringLiteral("test"), QWebSocketServer::NonSecureMode };
    QList<QWebSocket *> clients;
    WebFanout fanout;
};

class tst_WebFanout : public QObject
{
    Q_OBJECT
private slots:
    void frame_head_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("head");
        QTest::newRow("empty") << 0 << QByteArray::fromHex("8100");
        QTest::newRow("short") << 5 << QByteArray::fromHex("8105");
        QTest::newRow("longest short") << 125 << QByteArray::fromHex("817d");
        QTest::newRow("shortest 16-bit") << 126 << QByteArray::fromHex("817e007e");
        QTest::newRow("longest 16-bit") << 65535 << QByteArray::fromHex("817effff");
        QTest::newRow("shortest 64-bit") << 65536 << QByteArray::fromHex("817f0000000000010000");
    }
    void frame_head()
    {
        QFETCH(int, size);
        QFETCH(QByteArray, head);
        const QByteArray payload(size, 'x');
        QCOMPARE(web_text_frame(payload), head + payload);
    }

    // A QWebSocket client reads the shared frame as the text message it carries, whatever
    // length field the frame needs.
    void clients_read_the_frame_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("short") << 40;
        QTest::newRow("16-bit length") << 300;
        QTest::newRow("64-bit length") << 70000;
    }
    void clients_read_the_frame()
    {
        QFETCH(int, size);
        Port port;
        auto first = port.connect_client();
        auto second = port.connect_client();
        QVERIFY(first && second);
        QCOMPARE(port.fanout.known(), 2);
        QCOMPARE(port.fanout.handshaking(), 0);
        QSignalSpy got_first(first.get(), &QWebSocket::textMessageReceived);
        QSignalSpy got_second(second.get(), &QWebSocket::textMessageReceived);
        QString text;
        for (int k = 0; k < size; ++k)
            text += QChar(k % 2 ? u'\u00e9' : u'a'); // two bytes of UTF-8 every other one
        const QByteArray frame = web_text_frame(text.toUtf8());
        for (QWebSocket *c : port.clients)
            QVERIFY(port.fanout.send(c, frame));
        QTRY_COMPARE(got_first.count(), 1);
        QTRY_COMPARE(got_second.count(), 1);
        QCOMPARE(got_first.takeFirst().at(0).toString(), text);
        QCOMPARE(got_second.takeFirst().at(0).toString(), text);
    }

    // A client the fan-out was not told of is left to QWebSocket; a closed one gets nothing.
    void unknown_and_closed_clients()
    {
        Port port;
        auto client = port.connect_client();
        QVERIFY(client);
        QWebSocket *server_side = port.clients.first();
        QWebSocket stranger;
        QVERIFY(!port.fanout.send(&stranger, web_text_frame("x")));

        QSignalSpy closed(server_side, &QWebSocket::disconnected);
        client->close();
        QVERIFY(closed.wait(5000));
        QVERIFY(port.fanout.send(server_side, web_text_frame("late")));
        port.fanout.forget(server_side);
        QCOMPARE(port.fanout.known(), 0);
        QVERIFY(!port.fanout.send(server_side, web_text_frame("late")));
    }

    // Handshakes that never finish: the list keeps within its bound, and forgets the
    // connections that are gone.
    void stalled_handshakes_are_bounded()
    {
        WebFanout fanout;
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int k = 0; k < WebFanout::MAX_HANDSHAKING + 100; ++k) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            fanout.handed(sockets.back().get());
        }
        QCOMPARE(fanout.handshaking(), WebFanout::MAX_HANDSHAKING);
        sockets.clear();
        QTcpSocket one_more;
        fanout.handed(&one_more);
        QCOMPARE(fanout.handshaking(), 1);
    }
};

QTEST_GUILESS_MAIN(tst_WebFanout)
#include "tst_web_fanout.moc"

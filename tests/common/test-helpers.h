// Small helpers the tests of every directory share.
#ifndef TEST_HELPERS_H
#define TEST_HELPERS_H

#include <QByteArray>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QtGlobal>

// The bytes of hex text; spaces and other non-hex characters are skipped, so that a test can
// group the bytes of a frame.
inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// A TCP port that was free on every address a moment ago.
inline quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

// Takes the text of every message logged from its construction until stop() or its end,
// instead of printing it. One at a time: the messages go to one list.
class LogCapture
{
public:
    LogCapture()
    {
        lines().clear();
        previous = qInstallMessageHandler(&LogCapture::take);
    }
    ~LogCapture() { stop(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void stop()
    {
        if (capturing)
            qInstallMessageHandler(previous);
        capturing = false;
    }
    const QStringList &logged() const { return lines(); }

private:
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }
    static void take(QtMsgType, const QMessageLogContext &, const QString &text) { lines() << text; }

    QtMessageHandler previous = nullptr;
    bool capturing = true;
};

#endif

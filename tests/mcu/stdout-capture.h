#ifndef STDOUT_CAPTURE_H
#define STDOUT_CAPTURE_H

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <unistd.h>

// Catches what the code under test prints on standard output while the object lives. The
// pipe holds what a test prints (a few lines), so nobody waits for a reader; a test that
// fails before finish() still gets its standard output back.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        if (::pipe(fds) != 0)
            qFatal("pipe");
        saved = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
    }
    ~StdoutCapture() { finish(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Everything printed since the start; standard output is restored. Later calls give
    // nothing.
    QByteArray finish()
    {
        QByteArray out;
        if (saved < 0)
            return out;
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        saved = -1;
        ::close(fds[1]);
        char buf[256];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, int(n));
        ::close(fds[0]);
        return out;
    }

private:
    int fds[2];
    int saved = -1;
};

#endif

#include "led.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

Led::Led(const QString &name, const QString &root)
    : path(QFile::encodeName(root + name + QStringLiteral("/brightness")))
{
}

void Led::set(int value) const
{
    // The value as text and a newline, formatted without the heap: "-2147483648\n" at most.
    char text[16];
    char *p = text + sizeof text;
    *--p = '\n';
    unsigned int magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
    do {
        *--p = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *--p = '-';
    // Read-write and created when missing, as the file has always been opened.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, p, size_t(text + sizeof text - p));
    (void)written; // a driver that refuses the value is no reason to stop the tick
    ::close(fd);
}

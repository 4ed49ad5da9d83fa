/*
 * The least a WebSocket server can do to send one message to many clients, as a yardstick
 * for the unit's web fan-out: whatever the benchmark's clients and the kernel take shows here
 * too, whatever the unit's program adds does not.
 *
 *   fanout_reference <port> [<IPv4 address to bind>]
 *
 * Accepts WebSocket clients on the port and answers their upgrade. Each line on standard
 * input is sent as one unmasked text frame to every upgraded client, in the order they were
 * accepted, with one plain send() each and nothing else in between; then standard output
 * gets "sent <clients> <t0> <t1>": CLOCK_MONOTONIC in ns just before the first send() and
 * just after the last one. Whatever the clients send after the upgrade is read and dropped.
 * End of standard input ends the program.
 *
 * Build: cc -O2 -Wall -Wextra -o fanout_reference fanout_reference.c -lcrypto
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* An upgrade request is a few hundred bytes; a client that sends more before its blank line
 * is not one the benchmark starts. */
#define REQUEST_MAX 4096
/* Frames have a 7- or 16-bit length only: a longer line is refused. */
#define LINE_MAX_BYTES 65535
#define BACKLOG 4096
#define EVENTS 256

struct conn {
    int fd;           /* -1 once closed; the entry keeps its place in accept order */
    int upgraded;
    size_t used;
    char request[REQUEST_MAX];
};

static struct conn **conns;   /* every accepted connection, in accept order */
static size_t n_conns, cap_conns;
static int ep;

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void drop(struct conn *c)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    c->fd = -1;
}

/* The value of a request header, case-insensitive name; NULL when absent. Ends the value
 * in place. */
static char *header(char *request, const char *name)
{
    size_t n = strlen(name);
    for (char *line = strstr(request, "\r\n"); line; line = strstr(line, "\r\n")) {
        line += 2;
        if (strncasecmp(line, name, n) == 0 && line[n] == ':') {
            char *v = line + n + 1;
            while (*v == ' ' || *v == '\t')
                ++v;
            char *end = strstr(v, "\r\n");
            if (!end)
                return NULL;
            while (end > v && (end[-1] == ' ' || end[-1] == '\t'))
                --end;
            *end = '\0';
            return v;
        }
    }
    return NULL;
}

/* Answers a complete upgrade request; false when it is not one. */
static int upgrade(struct conn *c)
{
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    char *key = header(c->request, "Sec-WebSocket-Key");
    if (!key || strlen(key) > 64)
        return 0;
    char joined[64 + sizeof guid];
    size_t n = (size_t)snprintf(joined, sizeof joined, "%s%s", key, guid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char *)joined, n, digest);
    unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    char answer[256];
    int len = snprintf(answer, sizeof answer,
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n", accept);
    /* A fresh socket's send buffer takes this whole. */
    return send(c->fd, answer, (size_t)len, MSG_NOSIGNAL) == len;
}

static void on_readable(struct conn *c)
{
    char scrap[REQUEST_MAX];
    for (;;) {
        char *into = c->upgraded ? scrap : c->request + c->used;
        size_t room = c->upgraded ? sizeof scrap : sizeof c->request - 1 - c->used;
        if (room == 0) {
            drop(c);
            return;
        }
        ssize_t got = recv(c->fd, into, room, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (got <= 0) {
            drop(c);
            return;
        }
        if (c->upgraded)
            continue;
        c->used += (size_t)got;
        c->request[c->used] = '\0';
        /* Frames that follow the request in the same read are dropped with it. */
        if (strstr(c->request, "\r\n\r\n")) {
            if (!upgrade(c)) {
                drop(c);
                return;
            }
            c->upgraded = 1;
        }
    }
}

static void on_accept(int listener)
{
    for (;;) {
        int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
                perror("accept");
            return;
        }
        if (n_conns == cap_conns) {
            size_t cap = cap_conns ? 2 * cap_conns : 1024;
            struct conn **more = realloc(conns, cap * sizeof *more);
            if (!more) {
                close(fd);
                return;
            }
            conns = more;
            cap_conns = cap;
        }
        struct conn *c = calloc(1, sizeof *c);
        if (!c) {
            close(fd);
            return;
        }
        c->fd = fd;
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            free(c);
            return;
        }
        conns[n_conns++] = c;
    }
}

/* The frame of one text line, header and payload in one buffer so each client takes a
 * single send(). */
static size_t make_frame(unsigned char *frame, const char *text, size_t n)
{
    size_t head = 2;
    frame[0] = 0x81; /* FIN, text */
    if (n < 126) {
        frame[1] = (unsigned char)n;
    } else {
        frame[1] = 126;
        frame[2] = (unsigned char)(n >> 8);
        frame[3] = (unsigned char)n;
        head = 4;
    }
    memcpy(frame + head, text, n);
    return head + n;
}

static void send_all(const char *text, size_t n)
{
    static unsigned char frame[4 + LINE_MAX_BYTES];
    size_t len = make_frame(frame, text, n);
    size_t sent = 0, short_sends = 0;
    int64_t t0 = now_ns();
    for (size_t i = 0; i < n_conns; ++i) {
        const struct conn *c = conns[i];
        if (c->fd < 0 || !c->upgraded)
            continue;
        if (send(c->fd, frame, len, MSG_NOSIGNAL) == (ssize_t)len)
            ++sent;
        else
            ++short_sends;
    }
    int64_t t1 = now_ns();
    printf("sent %zu %lld %lld\n", sent, (long long)t0, (long long)t1);
    fflush(stdout);
    if (short_sends)
        fprintf(stderr, "%zu clients did not take the whole frame\n", short_sends);
}

/* Whole lines of standard input; false at its end. */
static int on_stdin(void)
{
    static char line[LINE_MAX_BYTES + 1];
    static size_t used;
    static int too_long;
    char chunk[4096];
    ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0)
        return errno == EAGAIN || errno == EINTR;
    if (got == 0)
        return 0;
    for (ssize_t i = 0; i < got; ++i) {
        if (chunk[i] == '\n') {
            if (too_long)
                fprintf(stderr, "line longer than %d bytes ignored\n", LINE_MAX_BYTES);
            else
                send_all(line, used);
            used = 0;
            too_long = 0;
        } else if (used < LINE_MAX_BYTES) {
            line[used++] = chunk[i];
        } else {
            too_long = 1;
        }
    }
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s <port> [<IPv4 address to bind>]\n", argv[0]);
        return 2;
    }
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
    if (inet_pton(AF_INET, argc == 3 ? argv[2] : "0.0.0.0", &addr.sin_addr) != 1) {
        fprintf(stderr, "not an IPv4 address: %s\n", argv[2]);
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0
        || listen(listener, BACKLOG) != 0) {
        perror("listen");
        return 1;
    }
    ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    static char stdin_mark;
    ev.data.ptr = &stdin_mark;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev) != 0) {
        perror("epoll");
        return 1;
    }
    for (;;) {
        struct epoll_event events[EVENTS];
        int n = epoll_wait(ep, events, EVENTS, -1);
        if (n < 0 && errno != EINTR) {
            perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            void *p = events[i].data.ptr;
            if (p == NULL)
                on_accept(listener);
            else if (p == &stdin_mark) {
                if (!on_stdin())
                    return 0;
            } else if (((struct conn *)p)->fd >= 0)
                on_readable(p);
        }
    }
}

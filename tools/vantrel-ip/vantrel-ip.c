/* vantrel-ip: announces the unit by UDP broadcast, answers discovery requests and
 * rewrites the static IPv4 configuration of eth0 on request. */
#define _DEFAULT_SOURCE
#include "addrcheck.h"
#include "netconf.h"
#include "vantrel-ip-request.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Debug level set by -d; a message prints only when this is at least its level, so the default 0
   prints none of the level 1 and 2 messages. */
static int dflg = 0;

static void pmesg(int level, const char *format, ...)
{
    if (dflg < level)
        return;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

/* Left for debugging sessions: no path of the program calls it. */
static __attribute__((unused)) void dump(const unsigned char *data, int count)
{
    if (dflg <= 2)
        return;
    for (int i = 0; i < count; i++) {
        printf("%02x ", data[i]);
        if (i % 16 == 15)
            printf("\n");
    }
    printf("\n");
    fflush(stdout);
}

/* Returns the bound descriptor, or 0 on failure and never a negative value; binding to every local
   address at the unit port lets both broadcast and directed requests arrive. */
static int open_udp_socket(void)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("socket");
        return 0;
    }
    /* 0 means failure to the caller, so a socket that lands on a closed stdin moves up. */
    if (sock == 0) {
        /* F_DUPFD gives the lowest free descriptor of 1 or more, so the socket keeps a nonzero
           number once the original is closed. */
        int moved = fcntl(sock, F_DUPFD, 1);
        close(sock);
        if (moved < 0) {
            perror("socket");
            return 0;
        }
        sock = moved;
    }
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        perror("setsockopt");
        close(sock);
        return 0;
    }
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(VANTREL_UNIT_PORT);
    if (bind(sock, (struct sockaddr *)&local, sizeof local) != 0) {
        perror("bind");
        close(sock);
        return 0;
    }
    return sock;
}

/* A null destination means the limited broadcast on the reply port; returns the bytes sent, or 0
   after printing the error, and no caller looks at the result. */
static int socket_send(int sock, const struct sockaddr_in *to, const unsigned char *data, int len)
{
    struct sockaddr_in broadcast;
    if (!to) {
        memset(&broadcast, 0, sizeof broadcast);
        broadcast.sin_family = AF_INET;
        broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        broadcast.sin_port = htons(VANTREL_REPLY_PORT);
        to = &broadcast;
    }
    ssize_t sent = sendto(sock, data, (size_t)len, 0, (const struct sockaddr *)to, sizeof *to);
    if (sent < 0) {
        perror("sendto");
        return 0;
    }
    return (int)sent;
}

static void build_record(unsigned char record[VANTREL_RECORD_LEN])
{
    memset(record, 0, VANTREL_RECORD_LEN);
    get_ip(record + VANTREL_REC_ADDRESS, record + VANTREL_REC_MAC);
    read_config(record + VANTREL_REC_NETMASK, record + VANTREL_REC_GATEWAY,
                record + VANTREL_REC_DESTINATION);
}

static void broadcast_record(int sock, const unsigned char record[VANTREL_RECORD_LEN])
{
    unsigned char datagram[VANTREL_DATAGRAM_LEN];
    datagram[0] = VANTREL_CMD_DEVINST;
    memcpy(datagram + 1, record, VANTREL_RECORD_LEN);
    socket_send(sock, NULL, datagram, VANTREL_DATAGRAM_LEN);
}

static void send_devinst(int sock)
{
    unsigned char record[VANTREL_RECORD_LEN];
    build_record(record);
    broadcast_record(sock, record);
}

static void set_address(const unsigned char request[VANTREL_RECORD_LEN])
{
    const unsigned char *address = request + VANTREL_REC_ADDRESS;
    unsigned char netmask[4], gateway[4];
    memcpy(netmask, request + VANTREL_REC_NETMASK, 4);
    memcpy(gateway, request + VANTREL_REC_GATEWAY, 4);

    pmesg(2, "DEVINST_IP\r\n");
    pmesg(2, "%d %d %d %d\n", netmask[0], netmask[1], netmask[2], netmask[3]);
    vantrel_fill_defaults(address, netmask, gateway);
    /* Taken, such settings would leave the unit unreachable on its network until someone
     * rewrites its files by hand. */
    if (!address_assignable(address) || !netmask_contiguous(netmask)) {
        pmesg(1, "unusable address %d.%d.%d.%d netmask %d.%d.%d.%d: request ignored\n",
              address[0], address[1], address[2], address[3],
              netmask[0], netmask[1], netmask[2], netmask[3]);
        return;
    }
    /* The disable file is looked at only for requests that passed every check; while it exists
       nothing is written and the interface is not restarted. */
    if (!check_ip_gw_mask(address, netmask, gateway) || check_access_disable())
        return;

    /* The files are rewritten before eth0 goes down, so the networking restart brings it up with
       the new settings. */
    write_config(address, netmask, gateway, request + VANTREL_REC_DESTINATION);
    run_command("ifconfig eth0 down");
    sleep(1);
    run_command(networking_restart_cmd);
}

static void socket_receive(int sock)
{
    unsigned char buf[1024];
    /* A datagram longer than the buffer is cut to 1024 bytes, still over the 30 that
       vantrel_read_request accepts, so it is dropped; an interrupted recv returns quietly and the
       loop calls again. */
    ssize_t len = recv(sock, buf, sizeof buf, 0);
    if (len < 0) {
        if (errno != EINTR)
            perror("recv");
        return;
    }
    unsigned char request[VANTREL_RECORD_LEN];
    /* A 23-byte datagram fills the whole record; a 10-byte one fills the first 9 record bytes and
       leaves the rest zero. */
    if (!vantrel_read_request(buf, (size_t)len, request))
        return;

    unsigned char own[VANTREL_RECORD_LEN];
    /* Rebuilt for each request, so the hardware address compared and the settings announced are
       those current at that moment. */
    build_record(own);
    switch (vantrel_request_action(request, own)) {
    case VANTREL_ANNOUNCE:
        pmesg(2, "DEVINST_IP\r\n");
        broadcast_record(sock, own);
        break;
    case VANTREL_SET_ADDRESS:
        set_address(request);
        break;
    case VANTREL_IGNORE:
        break;
    }
}

int main(int argc, char *argv[])
{
    printf("norvik-di application\n");
    /* The program never returns to flush, so a piped stdout must not hold the line back. */
    fflush(stdout);

    int errors = 0;
    int opt;
    while ((opt = getopt(argc, argv, "d:")) != -1) {
        if (opt == 'd') {
            sscanf(optarg, "%d", &dflg);
        } else {
            fprintf(stderr, "Unrecognized option: -%c\n", optopt);
            errors++;
        }
    }
    if (errors)
        exit(1);

    /* The default interfaces file is put in place when read_config reports 0, before the socket
       opens and the first announcement reads that file. */
    check_config();
    int sock = open_udp_socket();
    if (!sock)
        exit(1);
    send_devinst(sock);
    for (;;)
        socket_receive(sock);
}

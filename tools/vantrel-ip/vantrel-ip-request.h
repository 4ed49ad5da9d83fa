/* The datagrams of the vantrel-ip protocol and their reading, shared by the unit's vantrel-ip,
 * the installer's vantrel-config, the tests and the fuzz targets. Addresses are 4 bytes in
 * network order (byte 0 is the first dotted number). */
#ifndef VANTREL_IP_REQUEST_H
#define VANTREL_IP_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTREL_UNIT_PORT 10000  /* units receive requests here */
#define VANTREL_REPLY_PORT 10001 /* units broadcast announcements and replies here */
#define VANTREL_CMD_DEVINST 2

/* Device record: MAC 6, address 4, gateway 4, netmask 4, destination 4. */
#define VANTREL_RECORD_LEN 22
#define VANTREL_REC_MAC 0
#define VANTREL_REC_ADDRESS 6
#define VANTREL_REC_GATEWAY 10
#define VANTREL_REC_NETMASK 14
#define VANTREL_REC_DESTINATION 18

/* A datagram is the command byte followed by a record. */
#define VANTREL_DATAGRAM_LEN (1 + VANTREL_RECORD_LEN)
/* A longer datagram is dropped; in one up to this long, bytes after the record are not read. */
#define VANTREL_MAX_DATAGRAM_LEN 30

enum { VANTREL_IGNORE, VANTREL_ANNOUNCE, VANTREL_SET_ADDRESS };

/* 1 and the request's record when the datagram is a request, else 0. */
int vantrel_read_request(const unsigned char *datagram, size_t len,
                         unsigned char request[VANTREL_RECORD_LEN]);
/* VANTREL_IGNORE, VANTREL_ANNOUNCE or VANTREL_SET_ADDRESS. */
int vantrel_request_action(const unsigned char request[VANTREL_RECORD_LEN],
                           const unsigned char own[VANTREL_RECORD_LEN]);
/* The settings a request leaves at 0.0.0.0: netmask 255.255.255.0, gateway the address's
 * first three numbers followed by 1. */
void vantrel_fill_defaults(const uint8_t address[4], uint8_t netmask[4], uint8_t gateway[4]);

#ifdef __cplusplus
}
#endif

#endif

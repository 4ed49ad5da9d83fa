#include "vantrel-ip-request.h"

#include <string.h>

static int is_zero(const unsigned char *bytes, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (bytes[i])
            return 0;
    return 1;
}

/* A device-installation command no longer than a request may be. A short request is read
 * with the bytes that did not arrive as zero. */
int vantrel_read_request(const unsigned char *datagram, size_t len,
                         unsigned char request[VANTREL_RECORD_LEN])
{
    if (len == 0 || len > VANTREL_MAX_DATAGRAM_LEN || datagram[0] != VANTREL_CMD_DEVINST)
        return 0;
    memset(request, 0, VANTREL_RECORD_LEN);
    size_t got = len - 1;
    memcpy(request, datagram + 1, got < VANTREL_RECORD_LEN ? got : VANTREL_RECORD_LEN);
    return 1;
}

/* A request without a hardware address asks every unit to announce itself; one with this
 * unit's address sets its network configuration; any other is for another unit. */
int vantrel_request_action(const unsigned char request[VANTREL_RECORD_LEN],
                           const unsigned char own[VANTREL_RECORD_LEN])
{
    if (is_zero(request + VANTREL_REC_MAC, 6))
        return VANTREL_ANNOUNCE;
    if (memcmp(request + VANTREL_REC_MAC, own + VANTREL_REC_MAC, 6) == 0)
        return VANTREL_SET_ADDRESS;
    return VANTREL_IGNORE;
}

void vantrel_fill_defaults(const uint8_t address[4], uint8_t netmask[4], uint8_t gateway[4])
{
    static const uint8_t default_netmask[4] = {255, 255, 255, 0};
    if (is_zero(netmask, 4))
        memcpy(netmask, default_netmask, 4);
    if (is_zero(gateway, 4)) {
        memcpy(gateway, address, 3);
        gateway[3] = 1;
    }
}

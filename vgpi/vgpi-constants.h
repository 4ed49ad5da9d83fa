/* What the unit link, the control panels and the I/O controller agree on, in one place so
 * that no end can drift from the others. Plain C as well: the codec takes the handshake. */
#ifndef VGPI_CONSTANTS_H
#define VGPI_CONSTANTS_H

#ifdef __cplusplus
/* Inputs of a unit, and as many outputs: every list of states the unit sends or takes, to
 * its peer, its panels, its controller or its web clients, has this many. */
constexpr int GPIO_CHANNELS = 8;
/* A frame or link packet starts with a header of this many bytes; a handshake is as long. */
constexpr int VGPI_HEADER_SIZE = 8;
#endif

/* Sent first each way on a unit link. */
static const unsigned char VGPI_LINK_HANDSHAKE[] = { 'N', 'O', 'R', 'V', 0x00, 0x03, 0x00, 0x00 };
/* Sent to a new control panel, which must send it back. */
static const unsigned char VGPI_PANEL_HANDSHAKE[] = { 'P', 'E', 'R', 'P', 0x00, 0x01, 0x00, 0x00 };

#ifdef __cplusplus
static_assert(sizeof VGPI_LINK_HANDSHAKE == VGPI_HEADER_SIZE
                      && sizeof VGPI_PANEL_HANDSHAKE == VGPI_HEADER_SIZE,
              "a handshake takes the place of a header");
#endif

#endif

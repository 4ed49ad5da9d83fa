#include "link-packet.h"

#include "monotonic.h"
#include "vgpi-api.h"

namespace {
constexpr int kBufferSize = 1024;
// The largest packet any sender can build: header, binary item head, 16-bit count of data.
constexpr unsigned int kMaxPacketSize = LINK_HEADER_SIZE + 3 + 65535;

void header(unsigned char *buf, int type, int items_len)
{
    vgpi_set_packet_type(buf, type);
    vgpi_set_type_specific(buf, 0);
    vgpi_set_packet_size(buf, unsigned(LINK_HEADER_SIZE + items_len));
    vgpi_write_uint8_raw(buf + 4, 0);
}

QByteArray finish(unsigned char *buf, int type, int items_len)
{
    header(buf, type, items_len);
    return QByteArray(reinterpret_cast<const char *>(buf), LINK_HEADER_SIZE + items_len);
}
} // namespace

QByteArray link_states_packet(int type, const QList<int> &states)
{
    unsigned char buf[kBufferSize];
    int len = 0;
    // A shorter list than eight sends 0 for the missing states rather than reading past it.
    for (int k = 0; k < GPIO_CHANNELS; ++k)
        len += vgpi_write_int32(buf + LINK_HEADER_SIZE + len, states.value(k, 0));
    return finish(buf, type, len);
}

void link_serial_packets(const QByteArray &data, QByteArray &packets)
{
    constexpr int head = LINK_HEADER_SIZE + 3;
    const int count = qMax(1, (data.size() + LINK_SERIAL_CHUNK - 1) / LINK_SERIAL_CHUNK);
    // Emptied without giving back its memory (reserve() keeps it), so a sender that keeps
    // one buffer allocates only for a chunk longer than any before.
    packets.resize(0);
    packets.reserve(count * head + data.size());
    int pos = 0;
    do {
        const int n = qMin(LINK_SERIAL_CHUNK, data.size() - pos);
        unsigned char buf[head];
        header(buf, LINK_SERIAL, vgpi_write_binary_head(buf + LINK_HEADER_SIZE, n) + n);
        packets.append(reinterpret_cast<const char *>(buf), head);
        packets.append(data.constData() + pos, n);
        pos += n;
    } while (pos < data.size());
}

QByteArray link_keepalive_packet()
{
    unsigned char buf[kBufferSize];
    const int len = vgpi_write_int32(buf + LINK_HEADER_SIZE, 0);
    return finish(buf, LINK_KEEPALIVE, len);
}

int link_packet_size(const unsigned char *header)
{
    const unsigned int size = vgpi_get_packet_size(header);
    const int type = vgpi_get_packet_type(header);
    if (size <= unsigned(LINK_HEADER_SIZE) || size > kMaxPacketSize)
        return 0;
    if ((type == LINK_GPO_STATES || type == LINK_GPI_STATES) && size < unsigned(LINK_STATES_SIZE))
        return 0;
    if (type == LINK_SERIAL && size < unsigned(LINK_HEADER_SIZE + 3))
        return 0;
    return int(size);
}

int link_packet_type(const unsigned char *packet)
{
    return vgpi_get_packet_type(packet);
}

QList<int> link_read_states(const unsigned char *packet)
{
    QList<int> states;
    states.reserve(GPIO_CHANNELS);
    for (int k = 0; k < GPIO_CHANNELS; ++k)
        states.append(vgpi_read_int32(packet + LINK_HEADER_SIZE + 5 * k));
    return states;
}

bool link_read_serial(const unsigned char *packet, int size, QByteArray *data)
{
    const unsigned char *item = packet + LINK_HEADER_SIZE;
    // The item type byte is not looked at, so the count alone decides the item's length.
    const int n = vgpi_read_uint16_raw(item + 1);
    if (LINK_HEADER_SIZE + 3 + n > size)
        return false;
    *data = QByteArray(reinterpret_cast<const char *>(item + 3), n);
    return true;
}

qint64 link_now_seconds()
{
    return monotonic_seconds();
}

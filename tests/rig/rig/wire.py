"""What goes over the wires, written independently of the program's sources as a test oracle:
the I/O controller's serial frames, the panel and link handshakes and packets."""

import struct

PANEL_HANDSHAKE = bytes.fromhex("5045525000010000")  # "PERP" 00 01 00 00
LINK_HANDSHAKE = bytes.fromhex("4e4f525600030000")   # "NORV" 00 03 00 00
# The keepalive a link client sends the server every 5 s.
LINK_KEEPALIVE = bytes.fromhex("0000000d000300000200000000")
LINK_SERIAL_DATA = 2   # the link packet type that carries RS-232 bytes


def recv_exactly(sock, n):
    """n bytes from a stream socket, fewer only when the peer closes (or the socket times out)."""
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def recv_until_closed(sock):
    """Every byte from a stream socket until the peer closes (raises on a time-out)."""
    out = bytearray()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return bytes(out)
        out += chunk


# --- the I/O controller's serial frames

def encode_7391(message):
    """One frame for a message: 05 05, 14-bit length, stuffed payload, check value, 06 06."""
    n = len(message)
    out = bytearray([5, 5, 0x80 | (n & 0x7F), 0x80 | ((n >> 7) & 0x7F)])
    for b in message:
        out += bytes([4, b + 8]) if 4 <= b <= 0x0B else bytes([b])
    check = (-sum(out[2:])) % 16384
    out += bytes([0x80 | (check & 0x7F), 0x80 | ((check >> 7) & 0x7F), 6, 6])
    return bytes(out)


def _decode_one(frame):
    body = frame[2:-4]
    check = (-sum(body)) % 16384
    if frame[-4] != 0x80 | (check & 0x7F) or frame[-3] != 0x80 | ((check >> 7) & 0x7F):
        return None
    out, esc = bytearray(), False
    for b in frame[4:-4]:
        if b == 4:
            esc = True
            continue
        out.append((b - 8) & 0xFF if esc else b)
        esc = False
    return bytes(out)


def decode_frames_7391(buf):
    """Cuts complete frames out of buf. Returns (messages, unconsumed rest); bad frames are dropped."""
    messages = []
    buf = bytes(buf)
    while True:
        start = buf.find(b"\x05\x05")
        if start < 0:
            return messages, buf[-1:] if buf.endswith(b"\x05") else b""
        buf = buf[start:]
        end = buf.find(b"\x06\x06", 2)
        if end < 0:
            return messages, buf
        restart = buf.find(b"\x05\x05", 2, end)
        if restart > 0:
            buf = buf[restart:]
            continue
        msg = _decode_one(buf[:end + 2]) if end + 2 >= 8 else None
        if msg:
            messages.append(msg)
        buf = buf[end + 2:]


def output_command(states):
    """The controller message that sets the eight outputs: type 5, then one byte each."""
    return bytes([5] + list(states))


# --- control panels and the unit link

def panel_frame(command, value):
    """A panel's uint16 value frame: the command (button) number in the type-specific field."""
    return (11).to_bytes(4, "big") + bytes([0, 2]) + command.to_bytes(2, "big") \
        + bytes([1]) + (value & 0xFFFF).to_bytes(2, "big")


def link_serial_data(buf):
    """Takes the whole link packets off the front of buf (a bytearray); returns the RS-232
    bytes they carried, in order. Other packets are dropped, a partial one stays in buf."""
    out = bytearray()
    while len(buf) >= 8:
        size, kind = struct.unpack(">IxbH", buf[:8])[:2]
        if len(buf) < size:
            break
        if kind == LINK_SERIAL_DATA:
            n = struct.unpack(">H", buf[9:11])[0]
            out += buf[11:11 + n]
        del buf[:size]
    return bytes(out)

"""A WebSocket client for the browser interface on port 8080 (RFC 6455, text messages)."""

import base64
import json
import os
import socket
import struct
import time


def cut_frame(buf):
    """The first whole server (unmasked) frame in buf: (fin, opcode, payload, bytes it takes
    up in buf), or None while buf holds only part of it."""
    if len(buf) < 2:
        return None
    b0, b1 = buf[0], buf[1]
    n, head = b1 & 0x7F, 2
    if n == 126:
        if len(buf) < 4:
            return None
        n, head = struct.unpack(">H", buf[2:4])[0], 4
    elif n == 127:
        if len(buf) < 10:
            return None
        n, head = struct.unpack(">Q", buf[2:10])[0], 10
    if len(buf) < head + n:
        return None
    return bool(b0 & 0x80), b0 & 0x0F, bytes(buf[head:head + n]), head + n


class WebClient:
    """One WebSocket client: the handshake, masked text messages out, messages in.
    recv_json() returns the next message as a dict, or None when none came in time."""

    def __init__(self, sock, path="/", host="unit"):
        self.sock = sock
        self._buf = b""
        self.closed = False
        self.close_code = None
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n" % (path, host, key)).encode())
        while b"\r\n\r\n" not in self._buf:
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError("no WebSocket handshake response")
            self._buf += chunk
        head, self._buf = self._buf.split(b"\r\n\r\n", 1)
        self.response = head.decode(errors="replace")
        if not self.response.startswith("HTTP/1.1 101"):
            raise ConnectionError("WebSocket upgrade refused: " + self.response)

    @classmethod
    def connect(cls, unit, port=8080, path="/", timeout=5.0):
        sock = unit.connect_tcp(port, timeout=timeout)
        sock.settimeout(timeout)
        return cls(sock, path)

    @staticmethod
    def frame(opcode, payload, fin=True, mask=True):
        """One client frame; tests use it to build what no well-behaved client sends."""
        head = bytearray([(0x80 if fin else 0) | opcode])
        n = len(payload)
        bit = 0x80 if mask else 0
        if n < 126:
            head.append(bit | n)
        elif n < 65536:
            head.append(bit | 126)
            head += struct.pack(">H", n)
        else:
            head.append(bit | 127)
            head += struct.pack(">Q", n)
        if not mask:
            return bytes(head) + payload
        key = os.urandom(4)
        masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if n < 4096 else \
            (int.from_bytes(payload, "big") ^ int.from_bytes((key * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
        return bytes(head) + key + masked

    def send_text(self, text):
        self.sock.sendall(self.frame(0x1, text.encode() if isinstance(text, str) else text))

    def send_json(self, obj):
        self.send_text(json.dumps(obj))

    def _next_frame(self, deadline):
        while True:
            frame = cut_frame(self._buf)
            if frame:
                self._buf = self._buf[frame[3]:]
                return frame[:3]
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self._buf += chunk

    def recv_message(self, timeout=5.0):
        """The next text message as str; None on time-out or once the server has closed."""
        deadline = time.monotonic() + timeout
        parts = b""
        try:
            while True:
                fin, opcode, payload = self._next_frame(deadline)
                if opcode == 0x8:
                    self.closed = True
                    self.close_code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                    return None
                if opcode == 0x9:  # ping
                    self.sock.sendall(self.frame(0xA, payload))
                    continue
                if opcode in (0x1, 0x0):
                    parts += payload
                    if fin:
                        return parts.decode()
        except (socket.timeout, BlockingIOError):
            return None
        except (ConnectionError, OSError):
            self.closed = True
            return None

    def recv_json(self, timeout=5.0):
        text = self.recv_message(timeout)
        return json.loads(text) if text is not None else None

    def recv_all(self, timeout=0.3):
        """Every message that arrives until none has come for timeout seconds."""
        out = []
        while True:
            m = self.recv_json(timeout)
            if m is None:
                return out
            out.append(m)

    def recv_type(self, type_, timeout=5.0):
        """Skips messages until one of the given type comes; None if none in time."""
        deadline = time.monotonic() + timeout
        while True:
            m = self.recv_json(max(0.0, deadline - time.monotonic()))
            if m is None or m.get("type") == type_:
                return m

    def close(self):
        try:
            self.sock.sendall(self.frame(0x8, struct.pack(">H", 1000)))
        except OSError:
            pass
        self.sock.close()

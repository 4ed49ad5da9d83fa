"""The SNMP relay's end of a unit's /tmp/sock.unix, played by a test or the benchmark."""

import os
import socket


class SnmpRelay:
    """Listens on the unit's /tmp/sock.unix (the unit connects to it as to the board's relay)
    and talks line by line."""

    def __init__(self, unit, timeout=5):
        path = unit.tmp + "/sock.unix"
        if os.path.exists(path):   # left by an earlier relay of the same unit
            os.remove(path)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(1)
        self.server.settimeout(timeout)
        self.conn = None
        self.buf = b""

    def accept(self):
        self.conn, _ = self.server.accept()
        self.conn.settimeout(3)

    def send(self, text):
        self.conn.sendall(text.encode())

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.conn.recv(4096)
            if not chunk:
                raise EOFError("device closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def ask(self, text):
        """Sends request lines and returns every reply line, using PING as the end marker."""
        self.send(text + "PING\n")
        lines = []
        while True:
            line = self.line()
            if line == "PONG":
                return lines
            lines.append(line)

    def get(self, oid):
        """One get without the PING marker: the three lines of the answer (key, type, value)."""
        self.send("get\n%s\n" % oid)
        return [self.line() for _ in range(3)]

    def close(self):
        for s in (self.conn, self.server):
            if s:
                s.close()

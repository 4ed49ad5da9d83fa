"""Pseudo-terminals that stand in for a unit's serial ports."""

import os
import pty
import select
import time
import tty


class Pty:
    """A raw pseudo-terminal pair; the program opens the slave, the test holds the master."""

    def __init__(self):
        self.master, self._slave = pty.openpty()
        tty.setraw(self._slave)
        os.set_blocking(self.master, False)
        self.slave = os.ttyname(self._slave)

    def write(self, data, timeout=30.0):
        """Writes all of data; raises TimeoutError when the line stops taking bytes."""
        view = memoryview(bytes(data))
        deadline = time.monotonic() + timeout
        while view:
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise TimeoutError("pseudo-terminal %s not read" % self.slave)
                select.select([], [self.master], [], 0.1)

    def read_available(self):
        out = bytearray()
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            out += chunk
        return bytes(out)

    def read(self, n, timeout=5.0):
        """Up to n bytes, waiting at most timeout seconds for them."""
        out = bytearray()
        deadline = time.monotonic() + timeout
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            select.select([self.master], [], [], min(left, 0.05))
            out += self.read_available()
        return bytes(out)

    def close(self):
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass

"""The I/O controller's end of a unit's /dev/ttyS3, played by the test."""

import os
import select
import threading
import time

from .wire import decode_frames_7391, encode_7391

ACK = encode_7391(b"\x00")


class ControllerEnd:
    """The frame stream as the controller sees it: feed() cuts the unit's messages out of
    the bytes read and acknowledges each at once through write(bytes), as the firmware does.
    ack_acks says whether an acknowledgement from the unit (a message starting 00) is
    acknowledged too."""

    def __init__(self, write, ack=True, ack_acks=True):
        self._write = write
        self.ack = ack
        self.ack_acks = ack_acks
        self._rest = b""

    def feed(self, data):
        msgs, self._rest = decode_frames_7391(self._rest + data)
        for m in msgs:
            if self.ack and (self.ack_acks or m[:1] != b"\x00"):
                self._write(ACK)
        return msgs


def write_or_drop(fd):
    """A write(bytes) for ControllerEnd on a non-blocking fd that drops what does not fit."""
    def write(data):
        try:
            os.write(fd, data)
        except BlockingIOError:
            pass
    return write


class McuLine:
    """Plays the I/O controller on a unit's /dev/ttyS3: acknowledges every frame at once and
    keeps the decoded messages. send() writes a message (e.g. an input report) as a frame."""

    def __init__(self, line, ack=True):
        self.pty = line
        self.ack = ack
        self._end = ControllerEnd(line.write, ack)
        self._messages = []
        self._cond = threading.Condition()
        self._stopping = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stopping:
            select.select([self.pty.master], [], [], 0.05)
            data = self.pty.read_available()
            if not data:
                continue
            for m in self._end.feed(data):
                with self._cond:
                    self._messages.append(m)
                    self._cond.notify_all()

    def send(self, message):
        self.pty.write(encode_7391(bytes(message)))

    def send_gpi(self, states):
        self.send(bytes([3] + list(states)))

    def messages(self, count=0, timeout=5.0):
        """All messages received so far, after waiting up to timeout for at least count."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._messages) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self._messages)

    def close(self):
        self._stopping = True
        self._thread.join(2)

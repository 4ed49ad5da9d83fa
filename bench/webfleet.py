"""Many WebSocket clients of one unit in a process of their own, timing every message.

The upgrade is rig.WebClient's; after it every client's socket is read here, all of them on
one epoll: unmasked server frames (text, binary, continuation, ping answered with a pong,
close). Every complete message is stamped with the CLOCK_MONOTONIC time of the read that
completed it, taken before any parsing, so the figure is when the bytes reached the client,
not when Python got round to them.

That stamp still waits for the process to get to the socket: with a thousand clients woken
at once, the last one's read comes after the others' parsing. kernel_stamps takes that out of
the figure: each message is stamped with the time the kernel queued its bytes on the client's
socket (SO_TIMESTAMPNS, converted from CLOCK_REALTIME), whenever Python reads them.
processes spreads the clients over several processes (the figure is the first and the last
arrival across all of them); that only helps with cores to spare beside the sender's, and on
two cores it makes the figure worse.
"""

import select
import socket
import struct
import time

import probes
import rig


class _Client:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.message = bytearray()
        self.times = []        # arrival of every complete message
        self.texts = []        # the last few messages, for checks
        self.closed = False
        self.wanted = None     # a text the next awaited message holds (whitespace removed)
        self.hit = None        # arrival of that message

    def feed(self, data, t):
        """Cuts whole frames out of the buffer; returns the number of messages completed."""
        self.buf += data
        done = 0
        while True:
            frame = rig.cut_frame(self.buf)
            if frame is None:
                break
            fin, opcode, payload, used = frame
            del self.buf[:used]
            if opcode == 9:
                self.sock.setblocking(True)
                self.sock.sendall(rig.WebClient.frame(0xA, payload))
                self.sock.setblocking(False)
            elif opcode == 8:
                self.closed = True
            elif opcode in (0, 1, 2):
                self.message += payload
                if fin:
                    self._complete(bytes(self.message), t)
                    self.message = bytearray()
                    done += 1
        return done

    def _complete(self, message, t):
        self.times.append(t)
        self.texts = (self.texts + [message])[-4:]
        if self.wanted and self.hit is None and \
                self.wanted in message.translate(None, b" \t\r\n"):
            self.hit = t


# Not in every Python's socket module; the value of x86 and ARM (Linux's generic one).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
_STAMP_SPACE = socket.CMSG_SPACE(16)   # one struct timespec


def _recv_stamped(sock):
    """recv() with the time the kernel queued the last of the bytes, as CLOCK_MONOTONIC ns
    (probes.now() when the kernel gave none)."""
    data, ancillary, _, _ = sock.recvmsg(1 << 16, _STAMP_SPACE)
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
            sec, nsec = struct.unpack("qq", value[:16])
            offset = time.clock_gettime_ns(time.CLOCK_REALTIME) - probes.now()
            return data, sec * 10**9 + nsec - offset
    return data, probes.now()


def _connect(unit, count, port, kernel_stamps=False):
    clients = []
    for _ in range(count):
        upgraded = rig.WebClient.connect(unit, port, timeout=20)
        c = _Client(upgraded.sock)
        if kernel_stamps:
            c.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        c.sock.setblocking(False)
        c.feed(upgraded._buf, probes.now())   # whatever came with the upgrade answer
        clients.append(c)
    return clients


def _fleet_main(conn, unit, count, port, kernel_stamps=False):
    try:
        clients = _connect(unit, count, port, kernel_stamps)
    except Exception as e:  # handed back to the caller, which raises it
        conn.send(e)
        return
    by_fd = {c.sock.fileno(): c for c in clients}
    ep = select.epoll()
    for fd in by_fd:
        ep.register(fd, select.EPOLLIN)
    ep.register(conn.fileno(), select.EPOLLIN)
    waiting = None  # deadline while a "wait" is open

    conn.send(("ready", len(clients)))
    while True:
        for fd, _ in ep.poll(0.05):
            c = by_fd.get(fd)
            if c is None:
                continue
            try:
                if kernel_stamps:
                    data, t = _recv_stamped(c.sock)
                else:
                    t = probes.now()
                    data = c.sock.recv(1 << 16)
            except BlockingIOError:
                continue
            if not data:
                c.closed = True
                ep.unregister(fd)
                continue
            c.feed(data, t)
        if waiting:
            hits = [c.hit for c in clients if c.hit is not None]
            if len(hits) == len(clients):
                conn.send((min(hits), max(hits)))
                waiting = None
            elif time.monotonic() > waiting:
                conn.send(RuntimeError("only %d of %d clients got the message"
                                       % (len(hits), len(clients))))
                waiting = None
        if not conn.poll():
            continue
        command = conn.recv()
        if command[0] == "quit":
            for c in clients:
                c.sock.close()
            return
        if command[0] == "counts":
            conn.send([len(c.times) for c in clients])
        elif command[0] == "texts":
            conn.send([t.decode(errors="replace") for t in clients[0].texts])
        elif command[0] == "cpu":
            conn.send(time.process_time())
        elif command[0] == "expect":
            for c in clients:
                c.wanted, c.hit = command[1], None
            conn.send(True)
        elif command[0] == "wait":
            waiting = time.monotonic() + command[1]


class _Part(probes.Worker):
    """One process of clients. The commands go out to every part before any answer is read,
    so the parts work on them at the same time."""

    def __init__(self, unit, count, port, kernel_stamps):
        super().__init__(_fleet_main, unit, count, port, kernel_stamps)

    def ready(self):
        """The number of clients connected."""
        if not self._conn.poll(300):
            raise TimeoutError("web clients did not connect")
        answer = self._conn.recv()
        if isinstance(answer, Exception):
            raise answer
        return answer[1]

    def ask(self, *command):
        self._conn.send(command)

    def answer(self, timeout):
        """The answer to the last command, or the exception it raised (returned)."""
        if not self._conn.poll(timeout):
            return TimeoutError("web clients did not answer")
        return self._conn.recv()


class WebFleet:
    """count WebSocket clients of unit on port 8080 (or port), in one forked process, or
    spread evenly over processes; kernel_stamps: see the top of this file."""

    def __init__(self, unit, count, port=8080, processes=1, kernel_stamps=False):
        processes = max(1, min(processes, count))
        self._parts = []
        try:
            for i in range(processes):
                self._parts.append(_Part(unit, count // processes + (i < count % processes),
                                         port, kernel_stamps))
            ready = sum(p.ready() for p in self._parts)
            if ready != count:
                raise RuntimeError("only %d web clients connected" % ready)
        except BaseException:
            self.close()
            raise

    def _all(self, *command, timeout=600):
        """Every part's answer to command; raises the first failure once all have answered."""
        for p in self._parts:
            p.ask(*command)
        answers = [p.answer(timeout) for p in self._parts]
        for a in answers:
            if isinstance(a, Exception):
                raise a
        return answers

    def counts(self):
        """Messages each client has received so far."""
        return [n for part in self._all("counts") for n in part]

    def last_texts(self):
        """The last few messages of the first client."""
        return self._all("texts")[0]

    def expect(self, text):
        """From now on each client looks for a message holding text (compared with the
        message's whitespace removed, e.g. b'"gpi":[1,0,0,0,0,0,0,0]')."""
        self._all("expect", text)

    def cpu_seconds(self):
        """CPU time the clients' processes have used so far."""
        return sum(self._all("cpu"))

    def wait_all(self, timeout=10):
        """Arrival of the expected message at the first and at the last client (waits until
        every client has it)."""
        hits = self._all("wait", timeout, timeout=timeout + 5)
        return min(h[0] for h in hits), max(h[1] for h in hits)

    def close(self):
        for p in self._parts:
            p.close()

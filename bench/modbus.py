#!/usr/bin/env python3
"""The Modbus/TCP front end (modbus_port) of unit A of a linked pair: read-discrete-inputs
request to response, idle and under RS-232 load at the line rate, requests a second on one
connection, an input report to the changed bit at a client polling flat out, and the GPIO
mirror A->B of the same run beside them. Not a test: the figures depend on the machine.

    python3 bench/modbus.py [--build DIR] [--samples N] [--seconds N]

As root, after building tolvane without sanitizers (see README.md).
"""

import argparse
import os
import random
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "rig"))

import rig  # noqa: E402
import bench  # noqa: E402
import probes  # noqa: E402
import report  # noqa: E402

PORT = 502
ECHO_PORT = 5020
READ_INPUTS = 2
RATE_TURNS = 5


class ModbusClient:
    """A Modbus/TCP client on a connected socket, one request outstanding at a time; MBAP
    frames built and cut by hand so that nothing but a send and a receive lies in a sample."""

    def __init__(self, sock):
        sock.settimeout(5)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock, self.tid, self._buf = sock, 0, b""

    def request(self):
        """Read discrete inputs 10001-10008 (function 2, address 0, quantity 8)."""
        self.tid = (self.tid + 1) & 0xFFFF
        return struct.pack(">HHHBBHH", self.tid, 0, 6, 1, READ_INPUTS, 0, 8)

    def receive(self):
        """The next answer frame; checks it answers the last request."""
        while True:
            if len(self._buf) >= 6:
                size = 6 + struct.unpack(">H", self._buf[4:6])[0]
                if len(self._buf) >= size:
                    frame, self._buf = self._buf[:size], self._buf[size:]
                    break
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self._buf += chunk
        if struct.unpack(">H", frame[:2])[0] != self.tid:
            raise RuntimeError("answer to another request: %r" % frame)
        return frame

    def read_inputs(self):
        """(the eight inputs as a bit field, arrival time of the answer)."""
        self.sock.sendall(self.request())
        frame = self.receive()
        t = probes.now()
        if frame[7] != READ_INPUTS or frame[8] != 1:
            raise RuntimeError("unexpected answer %r" % frame)
        return frame[9], t

    def close(self):
        self.sock.close()


def round_trips(client, samples, gap_ms=(1, 5)):
    """Request written to the whole answer read, one at a time with a random gap."""
    out = []
    for _ in range(samples):
        time.sleep(random.uniform(*gap_ms) / 1000)
        t0 = probes.now()
        _, t1 = client.read_inputs()
        out.append(t1 - t0)
    return out


def echo_round_trips(sock, samples, gap_ms=(1, 5)):
    """The same 12-byte request through a plain TCP echo server: the floor of a round trip."""
    client = ModbusClient(sock)
    out = []
    for _ in range(samples):
        time.sleep(random.uniform(*gap_ms) / 1000)
        t0 = probes.now()
        client.sock.sendall(client.request())
        got = b""
        while len(got) < 12:
            got += client.sock.recv(64)
        out.append(probes.now() - t0)
    return out


def rate(client, seconds):
    """Requests answered a second, back to back, one outstanding."""
    n, end = 0, time.monotonic() + seconds
    start = time.monotonic()
    while time.monotonic() < end:
        client.read_inputs()
        n += 1
    return n / (time.monotonic() - start)


def echo_rate(sock, seconds):
    client = ModbusClient(sock)
    n, end = 0, time.monotonic() + seconds
    start = time.monotonic()
    while time.monotonic() < end:
        client.sock.sendall(client.request())
        got = b""
        while len(got) < 12:
            got += client.sock.recv(64)
        n += 1
    return n / (time.monotonic() - start)


def _poller_main(conn, sock, watch):
    """Polls function 2 flat out until told to stop; hands over each change as it comes
    when watching, ("change", arrival time, bit field), and at the end ("rate", requests a
    second)."""
    client = ModbusClient(sock)
    last, polls = None, 0
    start = probes.now()
    while not conn.poll():
        bits, t = client.read_inputs()
        polls += 1
        if watch and bits != last:
            conn.send(("change", t, bits))
            last = bits
    conn.recv()
    conn.send(("rate", polls / ((probes.now() - start) / 1e9)))


class Poller(probes.Worker):
    """A client polling the inputs as fast as the unit answers, in a process of its own."""

    def __init__(self, sock, watch=True):
        super().__init__(_poller_main, sock, watch)

    def wait_for(self, bits, timeout=5):
        """Arrival time of the first answer carrying bits, among the changes from now on."""
        deadline = time.monotonic() + timeout
        while self._conn.poll(max(0, deadline - time.monotonic())):
            kind, t, got = self._conn.recv()
            if got == bits:
                return t
        raise RuntimeError("the poller did not see bits %02x within %g s" % (bits, timeout))

    def stop(self):
        """The requests a second it made."""
        self._conn.send(("stop",))
        while True:
            if not self._conn.poll(10):
                raise TimeoutError("the poller did not stop")
            answer = self._conn.recv()
            if answer[0] == "rate":
                self.close()
                return answer[1]


def bits_of(states):
    return sum((1 if v else 0) << k for k, v in enumerate(states))


def report_to_poll(pair, sock, samples):
    """Input report written on A's line to the first poll answer carrying its bits, each
    seen before the next report; also the polling rate meanwhile."""
    poller = Poller(sock)
    sock.close()   # the poller's copy is the connection now
    out = []
    try:
        time.sleep(0.5)
        for _ in range(samples):
            states, t0 = pair.controllers.report()
            out.append(poller.wait_for(bits_of(states)) - t0)
            time.sleep(random.uniform(0.005, 0.015))
    finally:
        polls = poller.stop()
    return out, polls


def mirror_while_polling(pair, sock, samples):
    poller = Poller(sock, watch=False)
    sock.close()
    try:
        time.sleep(0.5)
        return pair.controllers.mirror(samples)
    finally:
        poller.stop()


def ratio_row(table, label, lat, ref, ref_name):
    table.row(label, "median %.2f, p99 %.2f (of %s)"
              % (report.median(lat) / report.median(ref), report.p99(lat) / report.p99(ref),
                 ref_name), "", None)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    ap.add_argument("--samples", type=int, default=1000, help="samples per latency figure")
    ap.add_argument("--seconds", type=float, default=10,
                    help="length of each rate figure, in turns with its floor")
    args = ap.parse_args()
    bench.prepare(args)   # socat, for the echo floor, among the packages
    table = report.Table()
    table.note("machine: %s" % report.machine())
    table.note("build: %s; modbus_port=%d on A (server mode), client in A's namespace "
               "over loopback" % (os.environ["TOLVANE_BUILD_DIR"], PORT))
    with rig.Sandbox() as sb:
        pair = bench.Pair(sb)
        try:
            rig.write_pair_configs(pair.a, pair.b, "modbus_port=%d\n" % PORT)
            pair.start()
            run(pair, args, table)
        finally:
            pair.stop()
            pair.close()
    table.print()


def run(pair, args, table):
    a = pair.a
    if not rig.wait_until(lambda: a.listening(PORT), 5):
        raise RuntimeError("A does not listen on %d:\n%s" % (PORT, pair.pa.stderr_text()))
    echo = a.spawn(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,nodelay" % ECHO_PORT,
                    "PIPE"])
    try:
        if not rig.wait_until(lambda: a.listening(ECHO_PORT), 5):
            raise RuntimeError("socat did not listen:\n" + echo.stderr_text())
        bench.phase(table, "round trips")
        sock = a.connect_tcp(ECHO_PORT)
        floor = echo_round_trips(sock, args.samples)
        table.latency_row("floor: TCP echo (socat) round trip", floor)
        client = ModbusClient(a.connect_tcp(PORT))
        client.read_inputs()
        idle = round_trips(client, args.samples)
        table.latency_row("function 2 request->response, idle", idle)
        ratio_row(table, "  / floor", idle, floor, "the echo round trip")
        bench.phase(table, "round trips under RS-232 load")
        load = probes.SerialLoad([(a.pty("ttyS2").master, pair.b.pty("ttyS2").master),
                                  (pair.b.pty("ttyS2").master, a.pty("ttyS2").master)],
                                 bench.LINE_RATE)
        try:
            time.sleep(1)
            loaded = round_trips(client, args.samples)
        finally:
            written, received, secs = load.stop()
            bench.drain(pair)
        table.latency_row("function 2 request->response, RS-232 load", loaded)
        ratio_row(table, "  / floor", loaded, floor, "the echo round trip")
        table.note("RS-232 load: both ways at the line rate, %s B/s written, %s B/s arrived"
                   % (" / ".join("%.0f" % (w / secs) for w in written),
                      " / ".join("%.0f" % (r / secs) for r in received)))
        bench.phase(table, "requests a second")
        # Turns of the unit and the echo, so that both meet the same load of the shared
        # machine; the medians of the turns are compared.
        rps, floor_rate = [], []
        for _ in range(RATE_TURNS):
            rps.append(rate(client, args.seconds / RATE_TURNS))
            floor_rate.append(echo_rate(sock, args.seconds / RATE_TURNS))
        rps, floor_rate = report.median(rps), report.median(floor_rate)
        table.row("function 2 requests a second, one connection", "%.0f /s (floor: echo %.0f /s, "
                  "ratio %.2f)" % (rps, floor_rate, rps / floor_rate), "", None)
        client.close()
        sock.close()
    finally:
        echo.stop()
    bench.phase(table, "GPIO mirror and the polling client")
    mirror = pair.controllers.mirror(args.samples)
    table.latency_row("GPIO mirror A->B, quiet", mirror)
    seen, polls = report_to_poll(pair, a.connect_tcp(PORT), args.samples)
    table.latency_row("input report -> bit seen by a polling client", seen)
    ratio_row(table, "  / GPIO mirror", seen, mirror, "the GPIO mirror A->B")
    table.note("the polling client made %.0f requests a second meanwhile" % polls)
    busy = mirror_while_polling(pair, a.connect_tcp(PORT), args.samples)
    table.latency_row("GPIO mirror A->B, a client polling", busy)
    ratio_row(table, "  / quiet", busy, mirror, "the quiet GPIO mirror")


if __name__ == "__main__":
    main()

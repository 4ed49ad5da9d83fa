#!/usr/bin/env python3
"""The RS-232 network port (rs232_tcp_port) beside ser2net, on one machine: the one-byte
latency from the port to a TCP client and the throughput of 16 MB each way, for tolvane in
raw and rfc2217 mode and for ser2net with a raw and a telnet(rfc2217) accepter on the same
kind of pseudo-terminal. Not a test: the figures depend on the machine and its load.

    python3 bench/rs232net.py [--build DIR] [--samples N] [--megabytes N]

As root, after building tolvane without sanitizers (see README.md).
"""

import argparse
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "rig"))

import rig  # noqa: E402
import bench  # noqa: E402
import probes  # noqa: E402
import report  # noqa: E402

PORT = 4001
SER2NET_PORT = 3333


class TelnetReader:
    """A Telnet client's data out of a socket: IAC IAC back to one byte, commands and
    subnegotiations (the greeting, notifications) left out."""

    def __init__(self, sock):
        sock.setblocking(False)
        self.sock, self.state = sock, 0

    def fileno(self):
        return self.sock.fileno()

    def tick(self):
        pass

    def read_serial(self):
        try:
            raw = self.sock.recv(1 << 20)
        except BlockingIOError:
            return b""
        out = bytearray()
        for b in raw:
            if self.state == 0:          # data
                if b == 0xFF:
                    self.state = 1
                else:
                    out.append(b)
            elif self.state == 1:        # after IAC
                if b == 0xFF:
                    out.append(b)
                    self.state = 0
                elif b == 0xFA:
                    self.state = 3
                elif 0xFB <= b <= 0xFE:
                    self.state = 2
                else:
                    self.state = 0
            elif self.state == 2:        # option byte of WILL/WONT/DO/DONT
                self.state = 0
            elif self.state == 3:        # inside SB
                if b == 0xFF:
                    self.state = 4
            else:                        # IAC inside SB
                self.state = 0 if b == 0xF0 else 3
        return bytes(out)


def measure(table, label, tty, sock, telnet, data, samples):
    reader = TelnetReader(sock) if telnet else probes.reader_of(sock)
    time.sleep(0.5)
    reader.read_serial()   # the greeting
    tty.read_available()
    lat = probes.one_byte_latency(tty.master, reader, samples)
    table.latency_row("%s: port->client one byte" % label, lat, "", None)
    (secs, ok), = probes.pump_through([(tty.master, reader, data)])
    table.row("%s: port->client %d MB" % (label, len(data) >> 20),
              "%.2f MB/s, %s" % (len(data) / secs / 1e6, "intact" if ok else "LOST"), "", ok)
    # Client to port: the data without 0xFF, so that a Telnet client sends it as it is.
    plain = data.replace(b"\xff", b"\xfe")
    (secs, ok), = probes.pump_through([(sock.fileno(), probes.reader_of(tty.master), plain)])
    table.row("%s: client->port %d MB" % (label, len(data) >> 20),
              "%.2f MB/s, %s" % (len(data) / secs / 1e6, "intact" if ok else "LOST"), "", ok)
    return lat


def tolvane_phase(sb, table, mode, data, samples):
    unit = sb.unit("t" + mode[:3])
    unit.write_config("[General]\nrs232_tcp_port=%d\nrs232_tcp_mode=%s\n" % (PORT, mode))
    sb.mcu_line(unit)
    proc = unit.start_tolvane()
    try:
        if not rig.wait_until(lambda: unit.listening(PORT), 5):
            raise RuntimeError("tolvane does not listen on %d" % PORT)
        sock = unit.connect_tcp(PORT)
        try:
            return measure(table, "tolvane %s" % mode, unit.pty("ttyS2"), sock,
                           mode == "rfc2217", data, samples)
        finally:
            sock.close()
    finally:
        proc.stop()


def ser2net_phase(sb, table, mode, data, samples):
    unit = sb.unit("s" + mode[:3])
    # ser2net resolves its accepter with AI_ADDRCONFIG, which wants a non-loopback address.
    unit.ip("link", "add", "eth0", "type", "veth", "peer", "name", "eth1")
    unit.ip("addr", "add", "10.78.0.1/24", "dev", "eth0")
    unit.ip("link", "set", "eth0", "up")
    tty = unit.pty("ttyS2")
    accepter = "telnet(rfc2217),tcp" if mode == "rfc2217" else "tcp"
    cfg = os.path.join(unit.dir, "ser2net.yaml")
    with open(cfg, "w") as f:
        f.write("connection: &bench\n  accepter: %s,127.0.0.1,%d\n"
                "  connector: serialdev,%s,115200n81,local\n"
                "  options:\n    chardelay: false\n" % (accepter, SER2NET_PORT, tty.slave))
    proc = unit.spawn(["ser2net", "-n", "-c", cfg])
    try:
        sock = unit.connect_tcp(SER2NET_PORT)
        try:
            return measure(table, "ser2net %s (chardelay false)" % mode, tty, sock,
                           mode == "rfc2217", data, samples)
        finally:
            sock.close()
    finally:
        proc.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    parser.add_argument("--samples", type=int, default=255)
    parser.add_argument("--megabytes", type=int, default=16)
    args = parser.parse_args()
    bench.prepare(args)
    data = random.Random(7).randbytes(args.megabytes << 20)
    # one_byte_latency sends byte i & 0xff: up to 255 samples no 0xff needs escaping.
    samples = min(args.samples, 255)
    table = report.Table()
    lats = {}
    with rig.Sandbox() as sb:
        for mode in ("raw", "rfc2217"):
            lats["tolvane " + mode] = tolvane_phase(sb, table, mode, data, samples)
            lats["ser2net " + mode] = ser2net_phase(sb, table, mode, data, samples)
    for mode in ("raw", "rfc2217"):
        ours, theirs = lats["tolvane " + mode], lats["ser2net " + mode]
        table.row("ours/ser2net %s one byte" % mode, "median %.2f, p99 %.2f" % (
            report.median(ours) / report.median(theirs), report.p99(ours) / report.p99(theirs)),
            "", None)
    print(table.text())


if __name__ == "__main__":
    main()

"""The RS-232 port as a network serial port against a real unit: raw TCP with socat, RFC 2217
with Debian's pyserial (python3-serial), the mode rule (standalone only), and bad input on the
Telnet layer. The unit's /dev/ttyS2 is a pseudo-terminal: it keeps 8 data bits and no parity
enable whatever is asked, so those show only in the answers."""

import os
import random
import socket
import tempfile
import termios
import threading
import time
import unittest

import rig

PORT = 4001
IAC, SB, SE = 0xFF, 0xFA, 0xF0
MB = 1024 * 1024


def sub(*payload):
    """A COM-PORT subnegotiation, IAC bytes of the value doubled."""
    body = bytes([44]) + bytes(payload)
    return bytes([IAC, SB]) + body.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


def recv_some(sock, want, timeout=5.0):
    """Bytes until `want` is among them or the time runs out."""
    out = bytearray()
    deadline = time.monotonic() + timeout
    while want not in out and time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


def closed_by_peer(sock, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    return False


class Drain(threading.Thread):
    """Reads the pseudo-terminal's master until stopped, keeping the bytes (or only their count)."""

    def __init__(self, tty, keep=True):
        super().__init__(daemon=True)
        self.tty, self.keep = tty, keep
        self.data, self.count = bytearray(), 0
        self.running = True
        self.start()

    def run(self):
        while self.running:
            chunk = self.tty.read(MB, timeout=0.05)
            self.count += len(chunk)
            if self.keep:
                self.data += chunk

    def stop(self):
        self.running = False
        self.join(5)


class Fixture(rig.UnitTestCase):
    mode = "raw"
    starts_tolvane = True

    @property
    def config(self):
        return "[General]\nrs232_tcp_port=%d\nrs232_tcp_mode=%s\n" % (PORT, self.mode)

    def setUp(self):
        super().setUp()
        self.assertTrue(rig.wait_until(lambda: self.unit.listening(PORT), 5))
        self.tty = self.unit.pty("ttyS2")

    def tearDown(self):
        self.assertNotRegex(self.tolvane.stderr_text(), "runtime error|AddressSanitizer")

    def client(self):
        s = self.unit.connect_tcp(PORT)
        self.addCleanup(s.close)
        return s

    def rfc_client(self):
        """A socket that took the unit's Telnet greeting."""
        s = self.client()
        self.assertEqual(recv_some(s, b"\xff\xfd\x2c")[-3:], b"\xff\xfd\x2c")
        return s

    def set_mode(self, web, mode):
        web.send_json({"type": "set_system", "data": {"system_mode": mode}})
        web.recv_type("system")

    def tolvane_clients(self):
        """Connections the unit holds on the port."""
        r = rig.sh("ip", "netns", "exec", self.unit.netns, "ss", "-Htn", "state", "established",
                   "sport", "=", ":%d" % PORT, check=False)
        return len(r.stdout.strip().splitlines())

    def tty_settings(self):
        """The pseudo-terminal's settings: (speed, cflag)."""
        attrs = termios.tcgetattr(self.tty.master)
        return attrs[5], attrs[2]


class Raw(Fixture):
    def test_socat_16_mb_each_way(self):
        data = random.Random(1).randbytes(16 * MB)
        folder = tempfile.mkdtemp(dir=self.unit.tmp)
        src, dst = os.path.join(folder, "in"), os.path.join(folder, "out")
        with open(src, "wb") as f:
            f.write(data)
        # Client to port: socat sends the file and closes.
        drain = Drain(self.tty)
        sender = self.unit.spawn(["socat", "-u", "FILE:" + src, "TCP:127.0.0.1:%d" % PORT])
        self.assertTrue(rig.wait_until(lambda: len(drain.data) >= len(data), 120))
        drain.stop()
        sender.wait(10)
        self.assertEqual(len(drain.data), len(data))
        self.assertTrue(bytes(drain.data) == data, "the port's bytes differ from the file")
        # Port to client: socat writes what comes into a file.
        self.assertTrue(rig.wait_until(lambda: self.unit.listening(PORT), 5))
        receiver = self.unit.spawn(["socat", "-u", "TCP:127.0.0.1:%d" % PORT, "CREATE:" + dst])
        self.assertTrue(rig.wait_until(lambda: self.tolvane_clients() == 1, 5))
        self.tty.write(data, timeout=120)
        self.assertTrue(rig.wait_until(
            lambda: os.path.exists(dst) and os.path.getsize(dst) >= len(data), 120))
        receiver.stop()
        with open(dst, "rb") as f:
            self.assertTrue(f.read() == data, "the client's bytes differ from the port's")

    def test_two_clients_both_receive_and_fifth_is_closed(self):
        a, b = self.client(), self.client()
        self.assertTrue(rig.wait_until(lambda: self.tolvane_clients() == 2, 5))
        self.tty.write(b"to everyone")
        self.assertEqual(recv_some(a, b"everyone"), b"to everyone")
        self.assertEqual(recv_some(b, b"everyone"), b"to everyone")
        a.sendall(b"from a;")
        self.assertEqual(self.tty.read(7), b"from a;")
        b.sendall(b"from b;")
        self.assertEqual(self.tty.read(7), b"from b;")
        c, d = self.client(), self.client()
        self.assertTrue(rig.wait_until(lambda: self.tolvane_clients() == 4, 5))
        fifth = self.client()
        self.assertTrue(closed_by_peer(fifth))
        self.tty.write(b"still")
        for s in (a, b, c, d):
            self.assertEqual(recv_some(s, b"still"), b"still")

    def test_mode_rule(self):
        web = self.web()
        a = self.client()
        self.assertTrue(rig.wait_until(lambda: self.tolvane_clients() == 1, 5))
        self.set_mode(web, 1)
        self.assertTrue(closed_by_peer(a))
        self.assertTrue(rig.wait_until(lambda: not self.unit.listening(PORT), 5))
        # The port belongs to the link now: its bytes go nowhere else.
        self.set_mode(web, 2)
        self.assertTrue(rig.wait_until(lambda: self.unit.listening(PORT), 5))
        b = self.client()
        self.assertTrue(rig.wait_until(lambda: self.tolvane_clients() == 1, 5))
        self.tty.write(b"back")
        self.assertEqual(recv_some(b, b"back"), b"back")

    def test_thousand_connections_and_memory(self):
        keep = self.client()
        self.assertTrue(rig.wait_until(lambda: self.tolvane_clients() == 1, 5))
        before = rig.rss_kb(self.tolvane.program_pid("tolvane"))[0]
        for n in range(1000):
            s = self.unit.connect_tcp(PORT)
            if n % 2:
                s.sendall(b"x" * 100)
            s.close()
        drain = Drain(self.tty, keep=False)
        self.tty.write(b"alive")
        self.assertEqual(recv_some(keep, b"alive"), b"alive")
        keep.sendall(b"!")
        time.sleep(1)
        drain.stop()
        after = rig.rss_kb(self.tolvane.program_pid("tolvane"))[0]
        self.assertLess(after - before, rig.memory_growth_kb(2048))


class Rfc2217(Fixture):
    mode = "rfc2217"

    # Debian's python3-serial, which the python3 first on the PATH may not see.
    PYSERIAL = r"""
import sys, serial
s = serial.serial_for_url("rfc2217://127.0.0.1:%d", baudrate=9600, bytesize=7, parity="O",
                          stopbits=2, timeout=5)
s.write(b"ping")
got = s.read(4)
cts = s.cts
s.close()
print("got", got.decode(), "cts", cts)
""" % PORT

    def test_pyserial_line_settings_round_trip_and_restore(self):
        with open(self.unit.config_path, "rb") as f:
            config_before = f.read()
        speed0, _ = self.tty_settings()
        self.assertEqual(speed0, termios.B115200)
        watcher = self.rfc_client()
        result = {}
        t = threading.Thread(target=lambda: result.update(
            r=self.unit.run(["/usr/bin/python3", "-c", self.PYSERIAL], timeout=60)))
        t.start()
        self.assertEqual(self.tty.read(4, timeout=20), b"ping")
        speed, cflag = self.tty_settings()
        self.assertEqual(speed, termios.B9600)
        self.assertTrue(cflag & termios.CSTOPB)
        # A pseudo-terminal forces 8 data bits and no parity enable.
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        self.tty.write(b"pong")
        t.join(60)
        r = result["r"]
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("got pong", r.stdout)
        # The other client was told of every change.
        told = recv_some(watcher, sub(104, 2))
        for note in (sub(101, 0, 0, 0x25, 0x80), sub(102, 7), sub(103, 2), sub(104, 2)):
            self.assertIn(note, told)
        watcher.sendall(sub(7))
        self.assertIn(sub(107, 0), recv_some(watcher, sub(107, 0)))
        watcher.close()
        # The last client left: config.conf's rate is back, the file untouched.
        self.assertTrue(rig.wait_until(lambda: self.tty_settings()[0] == termios.B115200, 5))
        self.assertFalse(self.tty_settings()[1] & termios.CSTOPB)
        with open(self.unit.config_path, "rb") as f:
            self.assertEqual(f.read(), config_before)

    def test_escaping_both_ways(self):
        s = self.rfc_client()
        s.sendall(b"a\xff\xffb")
        self.assertEqual(self.tty.read(3), b"a\xffb")
        self.tty.write(b"c\xffd")
        self.assertEqual(recv_some(s, b"d")[-4:], b"c\xff\xffd")

    def test_bad_input(self):
        other = self.rfc_client()
        bad = self.rfc_client()
        pid = self.tolvane.program_pid("tolvane")
        before = rig.rss_kb(pid)[0]
        # Every truncation of a valid subnegotiation, closed where it was cut: the frame is
        # dropped, the byte after it goes to the port.
        valid = [sub(1, 0, 0, 0x25, 0x80), sub(2, 7), sub(3, 2), sub(4, 2), sub(5, 8),
                 sub(12, 3), sub(11, 0xFF), sub(0)]
        cuts = 0
        for frame in valid:
            for n in range(2, len(frame) - 2):
                cut = frame[:n]
                lone_iac = cut.endswith(b"\xff") and not cut.endswith(b"\xff\xff")
                bad.sendall(cut + (b"\xf0" if lone_iac else b"\xff\xf0") + b"k")
                cuts += 1
        self.assertEqual(self.tty.read(cuts, timeout=10), b"k" * cuts)
        self.assertEqual(self.tty.read_available(), b"")
        # An endless subnegotiation, IAC floods and 100 MB of garbage on other connections.
        drain = Drain(self.tty, keep=False)
        bad.sendall(b"\xff\xfa\x2c\x00" + b"s" * (10 * MB))
        flood = self.rfc_client()
        flood.sendall(b"\xff\xf1" * MB + b"\xff\xfb\x18" * 10000)
        rng = random.Random(2)
        junk = self.client()
        sent = 0
        try:
            while sent < 100 * MB:
                junk.sendall(rng.randbytes(MB))
                sent += MB
        except OSError:
            pass  # closed by the unit: allowed
        for s in (bad, flood, junk):
            s.close()
        self.assertTrue(rig.wait_until(lambda: self.tolvane_clients() == 1, 30))
        drain.stop()
        # The connection that behaved keeps its bytes both ways.
        self.tty.read_available()
        other.sendall(b"[other]")
        self.assertEqual(self.tty.read(7), b"[other]")
        self.tty.write(b"<port>")
        self.assertEqual(recv_some(other, b"<port>")[-6:], b"<port>")
        bound = rig.memory_growth_kb(2048)
        self.assertTrue(rig.wait_until(lambda: rig.rss_kb(pid)[0] - before < bound, 10),
                        "rss %d KiB after, %d before" % (rig.rss_kb(pid)[0], before))
    def test_ser2net_as_client(self):
        """ser2net relays a local TCP port to the unit's RFC 2217 port (gensio's rfc2217 client)."""
        # ser2net resolves its accepter with AI_ADDRCONFIG, which wants a non-loopback address.
        self.unit.ip("link", "add", "eth9", "type", "veth", "peer", "name", "eth10")
        self.unit.ip("addr", "add", "10.79.0.1/24", "dev", "eth9")
        self.unit.ip("link", "set", "eth9", "up")
        cfg = os.path.join(self.unit.dir, "ser2net.yaml")
        with open(cfg, "w") as f:
            f.write("connection: &unit\n  accepter: tcp,127.0.0.1,3000\n"
                    "  connector: telnet(rfc2217),tcp,127.0.0.1,%d\n" % PORT)
        relay = self.unit.spawn(["ser2net", "-n", "-c", cfg])
        self.addCleanup(relay.stop)
        s = self.unit.connect_tcp(3000)
        self.addCleanup(s.close)
        self.assertTrue(rig.wait_until(lambda: self.tolvane_clients() == 1, 5))
        s.sendall(b"via ser2net \xff")
        self.assertEqual(self.tty.read(13), b"via ser2net \xff")
        self.tty.write(b"and back \xff")
        self.assertEqual(recv_some(s, b"back \xff"), b"and back \xff")


if __name__ == "__main__":
    unittest.main()

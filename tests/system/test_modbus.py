"""The Modbus/TCP front end against a real unit, with Debian's mbpoll and pymodbus as the
clients: the map read right after every change, writes in standalone mode only, the
exceptions, malformed streams and floods, the allow list, and nothing at all while it is off."""

import os
import socket
import struct
import sys
import threading
import time
import unittest

import rig
from test_features import PLAIN_CONFIG

try:
    from pymodbus.client import ModbusTcpClient
except ImportError:
    # Debian's python3-pymodbus, when the python3 first on the PATH is not the system's.
    sys.path.append("/usr/lib/python3/dist-packages")
    from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest

PORT = 502
FIXED_PORTS = {8080, 10010, 10011, 10012, 10013, 10014, 11010}


def frame(transaction, pdu, unit=1, protocol=0, length=None):
    """A Modbus/TCP request: the MBAP header, then the PDU."""
    if length is None:
        length = len(pdu) + 1
    return struct.pack(">HHHB", transaction, protocol, length, unit) + pdu


def recv_until_closed(sock):
    """What the unit sent before it closed the connection (a reset counts as a close)."""
    out = bytearray()
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            out += chunk
    except ConnectionResetError:
        pass
    return bytes(out)


class Fixture(rig.UnitTestCase):
    config = "[General]\nmodbus_port=502\n"
    starts_tolvane = True

    def setUp(self):
        super().setUp()
        self.assertEqual(len(self.line.messages(3)), 3)
        self.assertTrue(rig.wait_until(lambda: self.unit.listening(PORT), 5))

    def tearDown(self):
        self.assertNotRegex(self.tolvane.stderr_text(), "runtime error|AddressSanitizer")

    def client(self):
        """pymodbus on a connection made inside the unit."""
        c = ModbusTcpClient("127.0.0.1", port=PORT, timeout=2)
        c.socket = self.unit.connect_tcp(PORT)
        self.addCleanup(c.close)
        return c

    def raw(self):
        s = self.unit.connect_tcp(PORT)
        s.settimeout(3)
        self.addCleanup(s.close)
        return s

    def mbpoll(self, *options, write=None):
        """mbpoll once against the unit (reading, or writing the value given); the values it
        printed, or its error text."""
        r = self.unit.run(["mbpoll", "-m", "tcp", "-a", "1", "-1", "-o", "2", "-p", str(PORT)]
                          + list(options) + ["127.0.0.1"] + ([write] if write else []))
        values = [int(line.split(":")[1]) for line in r.stdout.splitlines()
                  if line.startswith("[")]
        return values if r.returncode == 0 else r.stderr

    def read_map(self, c):
        regs = c.read_input_registers(0, 6, slave=1).registers
        return {
            "coils": [int(b) for b in c.read_coils(0, 8, slave=1).bits[:8]],
            "inputs": [int(b) for b in c.read_discrete_inputs(0, 8, slave=1).bits[:8]],
            "gpi_bits": regs[0], "gpo_bits": regs[1], "link": regs[2], "rs232": regs[3],
            "mode": regs[4], "failsafe": regs[5],
            "holding": c.read_holding_registers(0, 1, slave=1).registers[0],
        }


class Reads(Fixture):
    def test_map_right_after_every_change(self):
        c, web = self.client(), self.web()
        self.assertEqual(self.read_map(c), {
            "coils": [0] * 8, "inputs": [0] * 8, "gpi_bits": 0, "gpo_bits": 0, "link": 0,
            "rs232": 0, "mode": 2, "failsafe": 0, "holding": 0})

        self.line.send_gpi([1, 0, 1, 1, 0, 0, 0, 1])
        web.recv_type("gpio")
        m = self.read_map(c)
        self.assertEqual((m["inputs"], m["gpi_bits"]), ([1, 0, 1, 1, 0, 0, 0, 1], 0x8D))
        self.assertEqual(self.mbpoll("-t", "1", "-r", "1", "-c", "8"),
                         [1, 0, 1, 1, 0, 0, 0, 1])

        web.send_json({"type": "set_gpo", "data": {"index": 6, "value": 1}})
        web.recv_type("gpio")
        m = self.read_map(c)
        self.assertEqual((m["coils"], m["gpo_bits"], m["holding"]),
                         ([0, 0, 0, 0, 0, 0, 1, 0], 0x40, 0x40))
        self.assertEqual(self.mbpoll("-t", "4", "-r", "1"), [0x40])

        # In standalone mode the link follows the control panels.
        panel = self.unit.open_panel(10012)
        self.assertTrue(rig.wait_until(lambda: self.read_map(c)["link"] == 1, 1.5))
        panel.close()
        self.assertTrue(rig.wait_until(lambda: self.read_map(c)["link"] == 0, 1.5))

        self.unit.pty("ttyS2").write(b"x")
        self.assertTrue(rig.wait_until(lambda: self.read_map(c)["rs232"] == 1, 1.5))

        web.send_json({"type": "set_system", "data": {"system_mode": 1}})
        web.recv_type("system")
        m = self.read_map(c)
        self.assertEqual((m["mode"], m["coils"], m["holding"]), (1, [0] * 8, 0))
        self.assertEqual(self.mbpoll("-t", "3", "-r", "1", "-c", "6"),
                         [0x8D, 0, 0, 1, 1, 0])
        peer = self.unit.open_link()
        self.assertTrue(rig.wait_until(lambda: self.read_map(c)["link"] == 1, 1.5))
        peer.close()
        self.assertTrue(rig.wait_until(lambda: self.read_map(c)["link"] == 0, 1.5))

    def test_device_identification(self):
        web = rig.WebClient.connect(self.unit)
        self.addCleanup(web.close)
        version = web.recv_type("system")["data"]["version"]
        r = self.client().execute(ReadDeviceInformationRequest(read_code=1, object_id=0, slave=1))
        self.assertEqual(r.information, {0: b"Tolvane", 1: b"tolvane", 2: version.encode()})


class Writes(Fixture):
    config = "[General]\nmodbus_port=502\nevent_history=1\n"

    def outputs_sent(self, states, timeout=2):
        return rig.wait_until(lambda: rig.output_command(states) in self.line.messages(), timeout)

    def test_writes_reach_the_controller_the_web_and_the_history(self):
        c, web = self.client(), self.web()
        self.assertFalse(c.write_coil(3, True, slave=1).isError())
        self.assertTrue(self.outputs_sent([0, 0, 0, 1, 0, 0, 0, 0]))
        self.assertEqual(web.recv_type("gpio")["data"]["gpo"], [0, 0, 0, 1, 0, 0, 0, 0])

        self.assertEqual(self.mbpoll("-t", "4", "-r", "1", write="165"), [])
        self.assertTrue(self.outputs_sent([1, 0, 1, 0, 0, 1, 0, 1]))
        self.assertEqual(web.recv_type("gpio")["data"]["gpo"], [1, 0, 1, 0, 0, 1, 0, 1])

        self.assertFalse(c.write_coils(0, [False, True], slave=255).isError())
        self.assertTrue(self.outputs_sent([0, 1, 1, 0, 0, 1, 0, 1]))
        self.assertFalse(c.write_registers(0, [0], slave=1).isError())
        self.assertTrue(self.outputs_sent([0] * 8))
        self.assertEqual(self.read_map(c)["coils"], [0] * 8)

        web.recv_all()
        web.send_json({"type": "get_history", "data": {}})
        events = web.recv_type("history")["data"]["events"]
        got = [(e["what"], e["old"], e["new"], e["source"]) for e in events]
        self.assertEqual(got[:3], [("gpo 4", 0, 1, "modbus"), ("gpo 1", 0, 1, "modbus"),
                                   ("gpo 3", 0, 1, "modbus")])
        self.assertTrue(all(source == "modbus" for *_, source in got), got)

    def test_exceptions_2_and_3(self):
        c = self.client()
        self.assertEqual(c.read_coils(7, 2, slave=1).exception_code, 2)
        self.assertEqual(c.read_input_registers(6, 1, slave=1).exception_code, 2)
        self.assertEqual(c.write_coil(8, True, slave=1).exception_code, 2)
        self.assertEqual(c.write_register(0, 0x100, slave=1).exception_code, 3)
        s = self.raw()
        s.sendall(frame(7, bytes.fromhex("05 0003 1234")))
        self.assertEqual(rig.recv_exactly(s, 9), frame(7, bytes.fromhex("85 03"))[:9])
        s.sendall(frame(8, bytes.fromhex("01 0000 0000")))
        self.assertEqual(rig.recv_exactly(s, 9), frame(8, bytes.fromhex("81 03"))[:9])
        time.sleep(0.3)
        self.assertEqual(len(self.line.messages()), 3)  # no output command


class ServerMode(Fixture):
    config = "[General]\nsystem_mode=1\nmodbus_port=502\nevent_history=1\n"

    def test_writes_refused_with_exception_1_and_nothing_changes(self):
        c, web = self.client(), self.web()
        self.assertEqual(c.write_coil(0, True, slave=1).exception_code, 1)
        self.assertEqual(c.write_register(0, 0xFF, slave=1).exception_code, 1)
        self.assertEqual(c.write_coils(0, [True] * 8, slave=1).exception_code, 1)
        self.assertEqual(c.write_registers(0, [1], slave=1).exception_code, 1)
        self.assertIn("Illegal function", self.mbpoll("-t", "0", "-r", "1", write="1"))
        # A malformed or out-of-map write gets 2 or 3 here as well.
        self.assertEqual(c.write_coil(8, True, slave=1).exception_code, 2)
        self.assertEqual(c.write_register(0, 0x100, slave=1).exception_code, 3)
        time.sleep(0.5)
        self.assertNotIn(5, [m[0] for m in self.line.messages()[3:]])
        self.assertEqual([m for m in web.recv_all() if m["type"] == "gpio"], [])
        web.send_json({"type": "get_history", "data": {}})
        events = web.recv_type("history")["data"]["events"]
        self.assertEqual([e for e in events if e["source"] == "modbus"], [])
        self.assertEqual(self.read_map(c)["coils"], [0] * 8)


class Abuse(Fixture):
    def served_within(self, c, seconds=1.0):
        t0 = time.monotonic()
        ok = not c.read_coils(0, 8, slave=1).isError()
        return ok and time.monotonic() - t0 <= seconds

    def test_malformed_streams_floods_and_memory(self):
        good = self.client()
        self.assertTrue(self.served_within(good))
        pid = self.tolvane.program_pid("tolvane")
        rss_before = rig.rss_kb(pid)[0]

        cases = [
            ("protocol id 1", frame(1, bytes.fromhex("01 0000 0008"), protocol=1)),
            ("length 0", frame(1, b"", length=0)),
            ("length 300", frame(1, bytes.fromhex("01 0000 0008"), length=300)),
            ("length past the data", frame(1, bytes.fromhex("01 0000 0008"), length=16)),
        ]
        for name, data in cases:
            with self.subTest(name):
                s = self.raw()
                s.sendall(data)
                self.assertTrue(self.served_within(good))
                self.assertEqual(recv_until_closed(s), b"")

        garbage = self.raw()
        flood = threading.Thread(target=self.flood, args=(garbage, 10 * 1024 * 1024))
        flood.start()
        self.assertTrue(self.served_within(good))
        flood.join(30)
        self.assertEqual(recv_until_closed(garbage), b"")

        crowd = []
        for _ in range(100):
            s = self.unit.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(3)
            s.connect(("127.0.0.1", PORT))
            crowd.append(s)
        self.assertTrue(self.served_within(good))
        answered = 0
        for n, s in enumerate(crowd):
            try:
                s.sendall(frame(n, bytes.fromhex("01 0000 0008")))
                answered += len(s.recv(64)) > 0
            except (ConnectionResetError, BrokenPipeError, socket.timeout):
                pass
        self.assertEqual(answered, 7)  # eight at once, the good client among them
        for s in crowd:
            s.close()
        self.assertTrue(self.served_within(good))

        self.assertTrue(rig.wait_until(
            lambda: rig.rss_kb(pid)[0] - rss_before <= 2048, 5),
            (rss_before, rig.rss_kb(pid)))

    @staticmethod
    def flood(sock, size):
        chunk = os.urandom(65536)
        sent = 0
        try:
            while sent < size:
                sock.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass  # closed by the unit


class AllowList(Fixture):
    config = "[General]\nmodbus_port=502\nmodbus_allow=10.77.0.9, 192.168.0.0/16\n"

    def test_outside_the_list_closed_before_any_answer(self):
        for _ in range(2):
            s = self.raw()
            s.sendall(frame(1, bytes.fromhex("01 0000 0008")))
            self.assertEqual(recv_until_closed(s), b"")
        log = self.tolvane.stderr_text()
        self.assertEqual(log.count("Modbus connection refused:"), 1, log)  # once a minute
        self.assertIn('Modbus connection refused: "127.0.0.1"', log)


class Off(rig.UnitTestCase):
    starts_tolvane = True

    def test_nothing_listens_and_the_settings_file_is_as_always(self):
        self.assertEqual(len(self.line.messages(3)), 3)
        listening = {int(line.split()[3].rsplit(":", 1)[1]) for line in rig.sh(
            "ip", "netns", "exec", self.unit.netns, "ss", "-Hltn").stdout.splitlines()}
        self.assertNotIn(PORT, listening)
        self.assertLessEqual(listening, FIXED_PORTS)
        c = rig.WebClient.connect(self.unit)
        self.addCleanup(c.close)
        c.recv_all()
        names = ["Door"] + ["GPI %d" % n for n in range(2, 9)]
        c.send_json({"type": "set_system", "data": {"gpi_names": names}})
        c.recv_type("system")
        with open(self.unit.config_path) as f:
            self.assertEqual(f.read(), PLAIN_CONFIG)


if __name__ == "__main__":
    unittest.main()

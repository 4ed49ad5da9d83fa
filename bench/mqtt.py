#!/usr/bin/env python3
"""The MQTT front end of unit A of a linked pair, against Debian's mosquitto in A's network
namespace: input report to its `<topic>/input/<n>` message beside the broker's own
publisher-to-subscriber floor, resident memory and idle wake-ups with MQTT off and on, and
the GPIO mirror, web keepalive answer and panel greeting with MQTT off and with three brokers
that never serve: an address that accepts and never says a word, a name that does not resolve
and an address that never answers a connection attempt. Not a test: the figures depend on the
machine.

    python3 bench/mqtt.py [--build DIR] [--samples N] [--idle-seconds N]

As root, after building tolvane without sanitizers (see README.md).
"""

import argparse
import os
import random
import select
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "rig"))

import rig  # noqa: E402
import bench  # noqa: E402
import probes  # noqa: E402
import report  # noqa: E402

BROKER = "/usr/sbin/mosquitto"
BROKER_PORT = 1883
SILENT_PORT = 1884
NO_ANSWER_PORT = 1885
UNRESOLVED = "no-such-broker.invalid"
TOPIC = "bench/a"
PANEL_PORT = 10012


# --- MQTT 3.1.1 over a raw socket: just what a sample needs

def _string(text):
    b = text.encode()
    return struct.pack(">H", len(b)) + b


def _packet(kind, body):
    """A control packet: type and flags byte, remaining length (variable-length), body."""
    size, length = len(body), bytearray()
    while True:
        byte, size = size & 0x7F, size >> 7
        length.append(byte | (0x80 if size else 0))
        if not size:
            return bytes([kind]) + bytes(length) + body


class MqttClient:
    """A clean-session client with no keepalive (the broker never drops it for silence)."""

    def __init__(self, sock, client_id):
        sock.settimeout(5)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock, self._buf, self._id = sock, b"", 0
        self._early = []   # packets that came before an awaited SUBACK
        sock.sendall(_packet(0x10, _string("MQTT") + bytes([4, 0x02]) + struct.pack(">H", 0)
                             + _string(client_id)))
        kind, body = self.receive()
        if kind != 0x20 or body[1] != 0:
            raise ConnectionError("broker refused: %r" % body)

    def subscribe(self, topic):
        """At QoS 0: the broker sends no packet this client must acknowledge."""
        self._id += 1
        self.sock.sendall(_packet(0x82, struct.pack(">H", self._id) + _string(topic) + b"\0"))
        while True:
            packet = self._read_packet()
            if packet[0] == 0x90:
                return
            self._early.append(packet)

    def publish(self, topic, payload):
        """QoS 1, retained, as the unit publishes; the PUBACK is the caller's to read."""
        self._id = self._id % 0xFFFF + 1
        self.sock.sendall(_packet(0x33, _string(topic) + struct.pack(">H", self._id) + payload))

    def receive(self):
        """(type and flags byte, body) of the next packet."""
        if self._early:
            return self._early.pop(0)
        return self._read_packet()

    def _read_packet(self):
        while True:
            if len(self._buf) >= 2:
                size, shift, i = 0, 0, 1
                while i < len(self._buf):
                    size |= (self._buf[i] & 0x7F) << shift
                    shift += 7
                    i += 1
                    if not self._buf[i - 1] & 0x80:
                        break
                else:
                    i = None
                if i is not None and len(self._buf) >= i + size:
                    kind, body = self._buf[0], self._buf[i:i + size]
                    self._buf = self._buf[i + size:]
                    return kind, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the broker closed the connection")
            self._buf += chunk

    def message(self):
        """(topic, payload, arrival time) of the next PUBLISH; other packets are skipped."""
        while True:
            kind, body = self.receive()
            if kind >> 4 == 3:
                t = probes.now()
                n = struct.unpack(">H", body[:2])[0]
                start = 2 + n + (2 if kind & 0x06 else 0)
                return body[2:2 + n].decode(), body[start:], t

    def drain(self, seconds=0.3):
        """Reads what is on its way (retained messages after subscribing)."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            if not self._early and not self._buf \
                    and not select.select([self.sock], [], [], left)[0]:
                return
            self.receive()

    def close(self):
        self.sock.close()


# --- the figures

def report_to_message(pair, sub, samples):
    """Input 1 toggled on A's line to its `<topic>/input/1` message at the subscriber."""
    topic = TOPIC + "/input/1"
    out = []
    pair.controllers.report(bytes(8))
    time.sleep(0.5)
    sub.drain()
    for i in range(samples):
        value = (i + 1) % 2
        _, t0 = pair.controllers.report(bytes([value]) + bytes(7))
        while True:
            got, payload, t1 = sub.message()
            if got == topic:
                break
        if payload != b"%d" % value:
            raise RuntimeError("%s: %r, expected %d" % (topic, payload, value))
        out.append(t1 - t0)
        time.sleep(random.uniform(0.005, 0.015))
    return out


def publish_to_message(pub, sub, samples):
    """The floor: one QoS 1 retained message from a publisher to the subscriber."""
    topic = TOPIC + "-floor/x"
    out = []
    for i in range(samples):
        payload = b"%d" % ((i + 1) % 2)
        t0 = probes.now()
        pub.publish(topic, payload)
        got, data, t1 = sub.message()
        if (got, data) != (topic, payload):
            raise RuntimeError("floor: got %r %r" % (got, data))
        out.append(t1 - t0)
        while pub.receive()[0] >> 4 != 4:   # its PUBACK
            pass
        time.sleep(random.uniform(0.005, 0.015))
    return out


def all_threads_switches(pid):
    """Context switches of every thread: /proc/<pid>/status counts the main thread's only,
    and libmosquitto's name look-ups run in Qt's lookup thread."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            status = _task_status(pid, tid)
        except OSError:
            continue   # a thread that ended meanwhile
        total += int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
    return total


def _task_status(pid, tid):
    fields = {}
    with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return fields


def idle(pid, seconds):
    """(VmRSS in MB, context switches a second of the main thread, of all threads) of a
    process left alone for seconds."""
    first, first_all = rig.cpu_sample(pid), all_threads_switches(pid)
    time.sleep(seconds)
    last, last_all = rig.cpu_sample(pid), all_threads_switches(pid)
    return (last["rss_kb"] / 1024, (last["switches"] - first["switches"]) / seconds,
            (last_all - first_all) / seconds)


def keepalive_answers(unit, samples):
    """A web "keepalive" sent to its answer."""
    web = rig.WebClient.connect(unit)
    try:
        web.recv_all()
        out = []
        for _ in range(samples):
            time.sleep(random.uniform(0.005, 0.015))
            t0 = probes.now()
            web.send_json({"type": "keepalive", "data": {}})
            if web.recv_type("keepalive", timeout=5) is None:
                raise RuntimeError("no keepalive answer within 5 s")
            out.append(probes.now() - t0)
        return out
    finally:
        web.close()


def panel_greetings(unit, samples):
    """connect() on the panel port to the unit's 8-byte greeting received."""
    out = []
    for _ in range(samples):
        time.sleep(random.uniform(0.02, 0.04))
        sock = unit.socket()
        sock.settimeout(5)
        try:
            t0 = probes.now()
            sock.connect(("127.0.0.1", PANEL_PORT))
            if rig.recv_exactly(sock, 8) != rig.PANEL_HANDSHAKE:
                raise RuntimeError("panel port %d did not greet" % PANEL_PORT)
            out.append(probes.now() - t0)
        finally:
            sock.close()
    return out


class SilentListener:
    """A listener in the unit that accepts every connection and never sends a byte."""

    def __init__(self, unit, port):
        self.server = unit.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(8)
        self.held, self.accepted = [], 0
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.held.append(conn)
            self.accepted += 1

    def close(self):
        self.server.shutdown(socket.SHUT_RDWR)
        self.server.close()
        self._thread.join(2)
        for c in self.held:
            c.close()


class NxdomainServer:
    """A name server on 127.0.0.1:53 in the unit that answers every query "no such name",
    as a real one answers for UNRESOLVED; no query leaves the unit's namespace."""

    def __init__(self, unit):
        self.sock = unit.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.queries = {}   # type (1 A, 28 AAAA) -> count
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(512)
            except OSError:
                return
            answer = self.answer(query)
            if answer:
                self.sock.sendto(answer, peer)

    def answer(self, query):
        """The question echoed with NXDOMAIN (RCODE 3), recursion available; any additional
        record of the query (EDNS) left out."""
        end = 12
        while end < len(query) and query[end]:
            end += 1 + query[end]
        end += 5   # the root label, type and class
        if len(query) < end:
            return None
        qtype = struct.unpack(">H", query[end - 4:end - 2])[0]
        self.queries[qtype] = self.queries.get(qtype, 0) + 1
        flags = 0x8000 | (struct.unpack(">H", query[2:4])[0] & 0x7900) | 0x0080 | 3
        return query[:2] + struct.pack(">HHHHH", flags, 1, 0, 0, 0) + query[12:end]

    def close(self):
        self.sock.close()
        self._thread.join(2)


class NoAnswerListener:
    """A listener in the unit whose queue is full and that never accepts: the kernel drops
    every further SYN, so a connection attempt stays unanswered until its sender gives up,
    as towards a host that is down."""

    def __init__(self, unit, port):
        self.unit, self.port = unit, port
        self.server = unit.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(0)
        self.fillers = []
        for _ in range(16):
            sock = unit.socket()
            sock.settimeout(0.5)
            try:
                sock.connect(("127.0.0.1", port))
            except socket.timeout:
                sock.close()   # unanswered: the queue is full
                break
            self.fillers.append(sock)
        else:
            raise RuntimeError("the listener's queue did not fill")
        self.attempts = set()   # the unit's local ports seen waiting for an answer
        self.connected = set()
        self._stop = threading.Event()
        self._thread = None

    def watch(self, pid):
        """Notes, from the unit's own view of its namespace's sockets, each connection
        attempt it makes towards the listener, until stop_watching()."""
        self._thread = threading.Thread(target=self._watch, args=(pid,), daemon=True)
        self._thread.start()

    def stop_watching(self):
        # Not while figures are taken: the reads of /proc would compete with the clients.
        self._stop.set()
        if self._thread:
            self._thread.join(2)

    def _watch(self, pid):
        own = {s.getsockname()[1] for s in self.fillers}
        while not self._stop.wait(0.2):
            try:
                with open("/proc/%d/net/tcp" % pid) as f:
                    lines = f.read().splitlines()[1:]
            except OSError:
                return
            for line in lines:
                fields = line.split()
                local, remote, state = fields[1], fields[2], fields[3]
                lport, rport = int(local.split(":")[1], 16), int(remote.split(":")[1], 16)
                if rport != self.port or lport in own:
                    continue
                (self.attempts if state == "02" else self.connected).add(lport)

    def close(self):
        self.stop_watching()
        for s in self.fillers:
            s.close()
        self.server.close()


# --- the runs

def start_pair(pair, extra_a):
    pair.stop()
    rig.write_pair_configs(pair.a, pair.b, extra_a)
    pair.start()


def mqtt_line(port, host="127.0.0.1"):
    return "mqtt_broker=%s:%d\nmqtt_topic=%s\n" % (host, port, TOPIC)


def first_failure(proc):
    """What the unit logged first about a broker connection that failed."""
    for line in proc.stderr_text().splitlines():
        if "mqtt: connection failed:" in line:
            return line.split("mqtt: connection failed:", 1)[1].strip()
    return "nothing logged"


def resolve_locally(unit):
    """The unit's programs ask the name server on its own loopback (NxdomainServer), so a
    look-up never reaches this machine's resolver. For every phase, so that all run alike."""
    with open(os.path.join(unit.overlay("/etc"), "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\n")


def ratio(lat, ref):
    return "median %.2f, p99 %.2f" % (report.median(lat) / report.median(ref),
                                      report.p99(lat) / report.p99(ref))


def responsiveness(pair, samples):
    """GPIO mirror, keepalive answer, panel greeting: {figure: latencies}."""
    return {"GPIO mirror A->B": pair.controllers.mirror(samples),
            "web keepalive answer, A": keepalive_answers(pair.a, samples),
            "panel greeting, A": panel_greetings(pair.a, samples)}


def start_broker(unit):
    conf = os.path.join(unit.dir, "mosquitto.conf")
    with open(conf, "w") as f:
        # As root it would read its files as user mosquitto.
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n"
                % BROKER_PORT)
    proc = unit.spawn([BROKER, "-c", conf])
    if not rig.wait_until(lambda: unit.listening(BROKER_PORT), 5):
        raise RuntimeError("mosquitto did not listen:\n" + proc.stderr_text())
    return proc


def run(pair, args, table):
    a = pair.a
    bench.phase(table, "MQTT off")
    start_pair(pair, "")
    off_mem = idle(pair.pid_a(), args.idle_seconds)
    off = responsiveness(pair, args.samples)

    bench.phase(table, "MQTT on, broker in A")
    broker = start_broker(a)
    try:
        start_pair(pair, mqtt_line(BROKER_PORT))
        sub = MqttClient(a.connect_tcp(BROKER_PORT), "bench-sub")
        sub.subscribe(TOPIC + "/input/1")
        sub.subscribe(TOPIC + "-floor/x")
        sub.sock.settimeout(15)
        try:
            sub.message()   # the retained input/1: the unit has connected
        except socket.timeout:
            raise RuntimeError("the unit published nothing:\n" + pair.pa.stderr_text()[-2000:])
        sub.sock.settimeout(5)
        on_mem = idle(pair.pid_a(), args.idle_seconds)
        pub = MqttClient(a.connect_tcp(BROKER_PORT), "bench-pub")
        sub.drain()
        floor = publish_to_message(pub, sub, args.samples)
        unit_lat = report_to_message(pair, sub, args.samples)
        pub.close()
        sub.close()
    finally:
        broker.stop()

    bench.phase(table, "MQTT broker address that accepts and never answers")
    silent = SilentListener(a, SILENT_PORT)
    try:
        start_pair(pair, mqtt_line(SILENT_PORT))
        silent_mem = idle(pair.pid_a(), args.idle_seconds)
        quiet = responsiveness(pair, args.samples)
        accepted = silent.accepted
        failures = {"silent broker": first_failure(pair.pa)}
    finally:
        pair.stop()
        silent.close()

    bench.phase(table, "MQTT broker name that does not resolve")
    names = NxdomainServer(a)
    try:
        start_pair(pair, mqtt_line(BROKER_PORT, UNRESOLVED))
        unresolved_mem = idle(pair.pid_a(), args.idle_seconds)
        unresolved = responsiveness(pair, args.samples)
        queries = dict(names.queries)
        failures["name not resolving"] = first_failure(pair.pa)
    finally:
        pair.stop()
        names.close()

    bench.phase(table, "MQTT broker address that never answers")
    dropped = NoAnswerListener(a, NO_ANSWER_PORT)
    try:
        start_pair(pair, mqtt_line(NO_ANSWER_PORT))
        dropped.watch(pair.pid_a())
        no_answer_mem = idle(pair.pid_a(), args.idle_seconds)
        dropped.stop_watching()
        no_answer = responsiveness(pair, args.samples)
        failures["address never answering"] = first_failure(pair.pa)
    finally:
        pair.stop()
        dropped.close()

    table.latency_row("floor: publisher -> subscriber, same broker", floor)
    table.latency_row("input report on A -> %s/input/1 at a subscriber" % TOPIC, unit_lat)
    table.row("  / floor", ratio(unit_lat, floor), "", None)
    for label, (mb, wakeups, every) in (("MQTT off", off_mem), ("MQTT on, connected", on_mem),
                                        ("MQTT to a silent broker", silent_mem),
                                        ("MQTT to a name that does not resolve",
                                         unresolved_mem),
                                        ("MQTT to an address that never answers",
                                         no_answer_mem)):
        table.row("A idle, %s (%d s)" % (label, args.idle_seconds),
                  "VmRSS %.1f MB, %.1f wake-ups/s (all threads %.1f)" % (mb, wakeups, every),
                  "", None)
    for name in off:
        table.latency_row("%s, MQTT off" % name, off[name])
        for label, short, lat in (("silent broker", "silent", quiet),
                                  ("name not resolving", "not resolving", unresolved),
                                  ("address never answering", "never answering", no_answer)):
            table.latency_row("%s, %s" % (name, label), lat[name])
            table.row("  %s / off" % short, ratio(lat[name], off[name]), "", None)
    table.note("the silent listener accepted %d connections from A in %s" % (
        accepted, "its phase (connect time-out 10 s, then back-off)"))
    table.note("the name server in A answered %d queries for %s with NXDOMAIN (%s)" % (
        sum(queries.values()), UNRESOLVED, ", ".join(
            "%s %d" % ({1: "A", 28: "AAAA"}.get(t, "type %d" % t), n)
            for t, n in sorted(queries.items()))))
    table.note("A's connection attempts to the listener that never answers, in its idle "
               "window: %d seen waiting for an answer, %d got through" % (len(dropped.attempts),
                                                  len(dropped.connected)))
    for label, line in failures.items():
        table.note("%s: A logged first: %s" % (label, line))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    ap.add_argument("--samples", type=int, default=1000, help="samples per latency figure")
    ap.add_argument("--idle-seconds", type=int, default=20)
    args = ap.parse_args()
    bench.prepare(args)
    if not os.path.exists(BROKER):
        sys.exit("needs Debian's mosquitto (scripts/debian-packages.txt)")
    table = report.Table()
    table.note("machine: %s" % report.machine())
    table.note("build: %s; A in server mode linked to B, mosquitto on 127.0.0.1:%d in A's "
               "namespace, clients there over loopback" % (os.environ["TOLVANE_BUILD_DIR"],
                                                            BROKER_PORT))
    with rig.Sandbox() as sb:
        pair = bench.Pair(sb)
        resolve_locally(pair.a)
        try:
            run(pair, args, table)
        finally:
            pair.stop()
            pair.close()
    table.print()


if __name__ == "__main__":
    main()

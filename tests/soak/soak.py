#!/usr/bin/env python3
"""Soak of two paired units in the namespace rig, with faults (not part of CI; needs root
and a build).

Unit A (server mode) and unit B (client mode) are linked; A's SNMP relay (tools/snmp-relay,
run as snmpd would run it, its pass_persist side played here) serves A's /tmp/sock.unix.
For the given time:
  - the inputs of both units change every 50 ms (their controllers report a counter's bits);
  - RS-232 runs both ways at line rate (115200 bit/s: 576 bytes every 50 ms) as numbered
    records that the far side checks;
  - five panels are connected to A (one per port), read their LED frames and send an alive
    request every 5 s;
  - every --fault-every seconds one fault, in turn: B killed with SIGKILL and started again;
    the veth between the units down for --link-down seconds, then up; garbage bytes on A's
    controller line; A's SNMP relay stopped and started again.
After each fault, once it is over (the link back on both units, the relay answering): each
unit's outputs follow the other's inputs again. At the end: no RS-232 record that had to
arrive was lost, none came twice or out of order, each unit's outputs end on the other's
last input state, the panels are still connected, and resident memory is flat (start and
end printed; more than 2 MB of growth fails).

A record had to arrive when the link was up on both units (both LINK LEDs on, no fault
holding it down) from RECORD_BEFORE seconds before it was written until RECORD_WITHIN
seconds after: what is written while a fault has the link down, or just before, may be
lost. A fault that takes the link down holds it down, for this count, from its start until
both LEDs are on again after it.

    sudo TOLVANE_BUILD_DIR=build python3 tests/soak/soak.py --minutes 30
"""

import argparse
import os
import random
import select
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rig"))
import rig  # noqa: E402

TICK = 0.05
RS232_PER_TICK = 115200 // 10 // 20   # 10 bits a byte on the line, 20 ticks a second
ALIVE_REQUEST = (11).to_bytes(4, "big") + bytes([0, 0, 0, 0, 1, 0, 0])
MEMORY_FLAT_KB = 2048
RECORD_BEFORE = 0.2
RECORD_WITHIN = 2.0
RECOVERY_LIMIT = 30.0        # seconds a fault may take to clear once undone
MIRROR_LIMIT = 5.0
PRODUCT_OID = ".1.3.6.1.4.1.61904.16.1.1"

# --- the RS-232 records: a marker, a sequence number and a payload that depends on it, so
# that the receiver finds its way again after bytes lost to a fault.
MARKER = b"\xa5\x5a"
PAYLOAD = RS232_PER_TICK - len(MARKER) - 4
_PATTERN = random.Random(7).randbytes(PAYLOAD + 256)


def record(seq):
    return MARKER + seq.to_bytes(4, "big") + _PATTERN[seq % 256:seq % 256 + PAYLOAD]


class Rs232Stream:
    """One direction: writes a record a tick into one unit's /dev/ttyS2 and checks what comes
    out of the other's. A record the line does not take whole (the far program gone) is
    dropped; sent[seq] is when a record was written whole, None when not."""

    def __init__(self, out, into, name):
        self.out, self.into, self.name = out, into, name
        self.sent = []
        self.arrived = set()
        self.last = -1
        self.errors = []
        self.junk = 0
        self._buf = bytearray()

    def send(self, now):
        data = record(len(self.sent))
        try:
            n = os.write(self.out.master, data)
        except BlockingIOError:
            n = 0
        self.sent.append(now if n == len(data) else None)

    def poll(self):
        self._buf += self.into.read_available()
        size = len(record(0))
        while True:
            at = self._buf.find(MARKER)
            if at < 0:
                self.junk += max(0, len(self._buf) - 1)
                del self._buf[:-1]
                return
            self.junk += at
            del self._buf[:at]
            if len(self._buf) < size:
                return
            seq = int.from_bytes(self._buf[2:6], "big")
            if seq < len(self.sent) and self._buf[:size] == record(seq):
                if seq <= self.last:
                    self.errors.append("%s: record %d after record %d" % (self.name, seq, self.last))
                self.last = max(self.last, seq)
                self.arrived.add(seq)
                del self._buf[:size]
            else:
                self.junk += 1
                del self._buf[:1]

    def missing(self, windows):
        """The records that had to arrive and did not."""
        return [seq for seq, t in enumerate(self.sent)
                if t is not None and seq not in self.arrived and must_arrive(t, windows)]


def must_arrive(t, windows):
    return any(start <= t - RECORD_BEFORE and t + RECORD_WITHIN <= end for start, end in windows)


class LinkWindows:
    """The times the link was up on both units with no fault holding it down."""

    def __init__(self):
        self.windows = []
        self._since = None

    def update(self, up, now):
        if up and self._since is None:
            self._since = now
        elif not up and self._since is not None:
            self.windows.append((self._since, now))
            self._since = None

    def closed(self, now):
        return self.windows + ([(self._since, now)] if self._since is not None else [])


class Panels:
    """Five panels on A's ports: they drain their LED frames and keep themselves alive."""

    def __init__(self, unit):
        self.socks = [unit.open_panel(port) for port in range(10010, 10015)]
        for s in self.socks:
            s.setblocking(False)
        self.lost = []
        self._last_alive = time.monotonic()

    def poll(self):
        now = time.monotonic()
        alive = now - self._last_alive >= 5
        if alive:
            self._last_alive = now
        for s in self.socks:
            if s in self.lost:
                continue
            try:
                while select.select([s], [], [], 0)[0]:
                    if not s.recv(65536):
                        self.lost.append(s)
                        break
                if alive:
                    s.sendall(ALIVE_REQUEST)
            except OSError:
                self.lost.append(s)


class Relay:
    """tools/snmp-relay in unit A, with the test as snmpd on its pass_persist side."""

    def __init__(self, unit):
        self.unit = unit
        self.proc = None
        self.start()

    def start(self):
        self.proc = self.unit.start(rig.command("snmp-relay"), stdin=True)
        self._asked = None

    def restart(self):
        self.proc.stop()
        self.start()

    def answers(self, now):
        """True once the relay has answered a get of the product name with the unit's value
        (it answers only once tolvane has connected); asks again every 3 s."""
        if "TOLVANE" in self.proc.stdout_text():
            return True
        if self.proc.alive() and (self._asked is None or now - self._asked > 3):
            self._asked = now
            self.proc.write_stdin("get\n%s\n" % PRODUCT_OID)
        return False


class Soak:
    """The pair under load, and the faults."""

    def __init__(self, sb, args):
        self.args = args
        self.a, self.b = sb.pair()
        self.line_a, self.line_b = sb.mcu_line(self.a), sb.mcu_line(self.b)
        self.relay = Relay(self.a)
        self.pa, self.pb = self.a.start_tolvane("-w"), self.b.start_tolvane("-w")
        self.b_starts = 1
        if not rig.pair_linked(self.a, self.b, 15):
            sys.exit("the units did not link:\n" + self.pa.stderr_text() + self.pb.stderr_text())
        self.panels = Panels(self.a)
        tty_a, tty_b = self.a.pty("ttyS2"), self.b.pty("ttyS2")
        self.streams = [Rs232Stream(tty_a, tty_b, "A to B"), Rs232Stream(tty_b, tty_a, "B to A")]
        self.links = LinkWindows()
        self.failures = []
        self.faults_done = {}
        self.held = None        # input states held while outputs are checked after a fault
        self.link_dropped = False   # whether a LINK LED went off during the current fault
        self.last_gpi = {}
        self.rng = random.Random(11)

    def linked(self):
        return self.a.led("LINK") == "1\n" and self.b.led("LINK") == "1\n"

    # --- the load, a tick at a time

    def tick(self, n, link_held_down):
        now = time.monotonic()
        states_a = [(n >> k) & 1 for k in range(8)]
        states_b = [((n * 5 + 3) >> k) & 1 for k in range(8)]
        if self.held:
            states_a, states_b = self.held
        self.line_a.send_gpi(states_a)
        self.line_b.send_gpi(states_b)
        self.last_gpi = {"A": states_a, "B": states_b}
        for s in self.streams:
            s.send(now)
        self.pump()
        self.links.update(not link_held_down and self.linked(), time.monotonic())

    def pump(self):
        for s in self.streams:
            s.poll()
        self.panels.poll()

    # --- the faults: each returns (what undoes it, whether it takes the link down)

    def kill_peer(self):
        self.pb.signal(signal.SIGKILL)
        self.pb.wait(10)

        def undo():
            self.pb = self.b.start(rig.command("tolvane", "-w"))
            self.b_starts += 1
        return undo, True

    def link_down(self):
        self.a.ip("link", "set", "eth0", "down")
        return (lambda: self.a.ip("link", "set", "eth0", "up")), True

    def garbage(self):
        noise = self.rng.randbytes(2048)
        # Frame pieces too: a start with no end, a stuffing byte before the end.
        self.line_a.pty.write(noise + b"\x05\x05\x83\x80\x03\x01" + noise[:64] + b"\x04\x06\x06")
        return None, False

    def restart_relay(self):
        self.relay.restart()
        return None, False

    FAULTS = [("peer killed", kill_peer), ("link down", link_down),
              ("controller garbage", garbage), ("relay restarted", restart_relay)]

    def run(self):
        args = self.args
        began = time.monotonic()
        end = began + args.minutes * 60
        next_report = began + 60
        next_fault = began + args.fault_every if args.fault_every > 0 else None
        fault = None   # [name, undo, takes the link down, undo at, phase, phase start]
        count, n, next_tick = 0, 0, began
        while time.monotonic() < end or fault:
            n += 1
            now = time.monotonic()
            if fault is None and next_fault and now >= next_fault and now < end - 10:
                name, inject = self.FAULTS[count % len(self.FAULTS)]
                count += 1
                undo, down = inject(self)
                print("%5.1f min: %s #%d" % ((now - began) / 60, name,
                                             self.faults_done.get(name, 0) + 1), flush=True)
                hold = args.link_down if name == "link down" else 0.5 if undo else 0
                fault = [name, undo, down, now + hold, "undo", now]
                self.link_dropped = False
            if fault:
                self.link_dropped = self.link_dropped or not self.linked()
                self.step_fault(fault, now, began)
                if fault[4] == "done":
                    self.faults_done[fault[0]] = self.faults_done.get(fault[0], 0) + 1
                    fault = None
                    next_fault = time.monotonic() + args.fault_every
            self.tick(n, bool(fault and fault[2] and fault[4] != "check"))
            if time.monotonic() >= next_report:
                next_report += 60
                print("%5.1f min: %d RS-232 records each way, resident A %d kB, B %d kB" % (
                    (time.monotonic() - began) / 60, len(self.streams[0].sent),
                    rss(self.pa), rss(self.pb)), flush=True)
            # A tick held up (a fault's own work) is not made up for with a burst.
            next_tick = max(next_tick + TICK, time.monotonic() - TICK)
            time.sleep(max(0.0, next_tick - time.monotonic()))
        return began, n

    def step_fault(self, fault, now, began):
        """Takes a fault through its phases: undo (at its time), recover (the link back, the
        relay answering), check (outputs follow inputs again), done."""
        name, undo, _, undo_at, phase, since = fault
        if phase == "undo" and now >= undo_at:
            if undo:
                undo()
            fault[4:] = ["recover", now]
        elif phase == "recover":
            ok = self.linked() and (name != "relay restarted" or self.relay.answers(now))
            if ok:
                self.held = ([self.rng.randrange(2) for _ in range(8)],
                             [self.rng.randrange(2) for _ in range(8)])
                fault[4:] = ["check", now]
                print("           over %.1f s after it was undone (the link %s)" % (
                    now - since, "dropped" if self.link_dropped else "stayed up"), flush=True)
            elif now - since > RECOVERY_LIMIT:
                self.failures.append("%s: not over %.0f s after it was undone"
                                     % (name, RECOVERY_LIMIT))
                fault[4:] = ["done", now]
        elif phase == "check":
            if self.outputs_follow():
                fault[4:] = ["done", now]
                self.held = None
            elif now - since > MIRROR_LIMIT:
                self.failures.append("after %s: outputs did not follow the other unit's inputs "
                                     "within %.0f s" % (name, MIRROR_LIMIT))
                fault[4:] = ["done", now]
                self.held = None

    def outputs_follow(self):
        return (last_output(self.line_b) == bytes([5] + self.last_gpi["A"])
                and last_output(self.line_a) == bytes([5] + self.last_gpi["B"]))


def last_output(line):
    out = [m for m in line.messages(timeout=0) if m[:1] == b"\x05"]
    return out[-1] if out else None


def rss(proc):
    """Resident memory of a program in kB; 0 once it has ended."""
    try:
        return rig.rss_kb(proc.pid)[0]
    except OSError:
        return 0


def peak(proc):
    try:
        return rig.rss_kb(proc.pid)[1]
    except OSError:
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=30.0)
    ap.add_argument("--fault-every", type=float, default=20.0, metavar="SECONDS",
                    help="seconds between the end of one fault and the next (0: no faults)")
    ap.add_argument("--link-down", type=float, default=12.0, metavar="SECONDS",
                    help="how long the veth stays down (the link times out after 10 s)")
    args = ap.parse_args()

    with rig.Sandbox() as sb:
        soak = Soak(sb, args)
        time.sleep(2)
        start = {"A": rss(soak.pa), "B": rss(soak.pb)}
        print("start: resident A %d kB, B %d kB" % (start["A"], start["B"]), flush=True)
        began, ticks = soak.run()

        # Let the last states and records through, then look at the final figures: the last
        # records have at least the time they may take, so that they count as well.
        settled = time.monotonic() + RECORD_WITHIN + 0.1
        deadline = time.monotonic() + 10
        while time.monotonic() < settled or (time.monotonic() < deadline and any(
                s.last < len(s.sent) - 1 for s in soak.streams)):
            soak.pump()
            soak.links.update(soak.linked(), time.monotonic())
            time.sleep(0.05)
        windows = soak.links.closed(time.monotonic())

        failures = soak.failures
        for s in soak.streams:
            failures += s.errors
            missing = s.missing(windows)
            if missing:
                failures.append("%s: %d records lost while the link was up, first %s" % (
                    s.name, len(missing), missing[:5]))
        if last_output(soak.line_b) != bytes([5] + soak.last_gpi["A"]):
            failures.append("B's outputs did not end on A's last inputs")
        if last_output(soak.line_a) != bytes([5] + soak.last_gpi["B"]):
            failures.append("A's outputs did not end on B's last inputs")
        if soak.panels.lost:
            failures.append("%d panels lost their connection" % len(soak.panels.lost))
        end_rss = {"A": rss(soak.pa), "B": rss(soak.pb)}
        for name in ("A", "B"):
            if end_rss[name] > start[name] + MEMORY_FLAT_KB:
                failures.append("unit %s grew from %d to %d kB" % (name, start[name], end_rss[name]))
        for name, p in (("A's tolvane", soak.pa), ("B's tolvane", soak.pb),
                        ("A's relay", soak.relay.proc)):
            if not p.alive():
                failures.append("%s ended" % name)
        required = sum(1 for s in soak.streams for t in s.sent
                       if t is not None and must_arrive(t, windows))
        print("%.1f minutes, %d input changes a unit, %d RS-232 records each way "
              "(%d of both ways had to arrive), faults: %s" % (
                  (time.monotonic() - began) / 60, ticks, len(soak.streams[0].sent), required,
                  ", ".join("%s %d" % kv for kv in soak.faults_done.items()) or "none"))
        print("link up on both units: %.1f of %.1f s" % (
            sum(e - s for s, e in windows), time.monotonic() - began))
        print("end:   resident A %d kB, B %d kB (start A %d kB, B %d kB; B started %d times)" % (
            end_rss["A"], end_rss["B"], start["A"], start["B"], soak.b_starts))
        print("peak:  A %d kB, B %d kB" % (peak(soak.pa), peak(soak.pb)))
        print("\n".join(failures) if failures else "no record lost or reordered while the link "
              "was up, outputs followed inputs after every fault, final states reached, panels "
              "connected, memory flat")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

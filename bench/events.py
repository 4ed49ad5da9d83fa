#!/usr/bin/env python3
"""What each event costs the units, in user-space instructions counted by callgrind.

Both units of bench.py's pair run under callgrind for the whole run. For each event the
counters of both are zeroed once the pair is up, the events are made N times, and both are
dumped; the profile divided by N is the cost of one event, listed by function with what it
calls. The pair's idle cost over the same time (measured first) is taken off, so the 500 ms
tick that falls into a phase is not charged to its events. Kernel work is not in these
counts.

Run as root from the source tree after building (see README.md beside this file):

    python3 bench/events.py [--build build] [--compare-build DIR] [--events N]
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "rig"))

import rig  # noqa: E402
import bench  # noqa: E402
import report  # noqa: E402
import webfleet  # noqa: E402

SNMP_OID = ".1.3.6.1.4.1.61904.16.2.1"
TOGGLE_PANEL = 10010
IDLE_SECONDS = 20


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(bench.SOURCE_DIR, "build"),
                    help="build folder of tolvane (RelWithDebInfo, no sanitizers)")
    ap.add_argument("--compare-build", metavar="DIR",
                    help="a second build folder: every session runs for both, and a table "
                    "gives their counts side by side")
    ap.add_argument("--events", type=int, default=200,
                    help="events per phase (web broadcasts: this many with one client, a "
                    "quarter with 100, a twentieth with 1,000)")
    return ap.parse_args()


class Profiled:
    """tolvane of one unit under callgrind; zero() and dump() bracket a phase. callgrind is
    reached through vgdb, whose pipes are in the unit's own /tmp."""

    def __init__(self, unit):
        self.unit = unit
        for old in glob.glob(os.path.join(unit.tmp, "cg.out*")):
            os.remove(old)
        self.proc = unit.start(["valgrind", "--tool=callgrind", "--vgdb=yes",
                                "--vgdb-prefix=/tmp/vgdb", "--callgrind-out-file=/tmp/cg.out",
                                rig.binary("tolvane")])
        if not rig.wait_until(lambda: all(unit.listening(p) for p in (8080, 10014))
                              or not self.proc.alive(), 180) or not self.proc.alive():
            raise RuntimeError("tolvane under callgrind did not start:\n"
                               + self.proc.stderr_text())
        self.pid = self.proc.program_pid("callgrind") or self.proc.program_pid("valgrind")
        self.dumps = 0

    def _control(self, *args):
        subprocess.run(["callgrind_control", "--vgdb-prefix=" + self.unit.tmp + "/vgdb"]
                       + list(args) + [str(self.pid)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def zero(self):
        self._control("--zero")

    def dump(self):
        """The profile since the last zero(), as a file."""
        self._control("--dump")
        self.dumps += 1
        path = os.path.join(self.unit.tmp, "cg.out.%d" % self.dumps)
        if not rig.wait_until(lambda: os.path.exists(path), 30):
            raise RuntimeError("no callgrind dump %s" % path)
        return path

    def switches(self):
        return rig.cpu_sample(self.pid)["switches"]

    def stop(self):
        self.proc.sigint()
        self.proc.wait(60)


class Session:
    """The pair under callgrind, in one RS-232 mode, for one build."""

    def __init__(self, pair, immediate):
        pair.stop()
        pair.configure(immediate)
        self.pair = pair
        # Both units have their SNMP relay, as on the board: without one, a unit tries to
        # reach it every second.
        self.relay, relay_b = rig.SnmpRelay(pair.a, 120), rig.SnmpRelay(pair.b, 120)
        self.relays = (self.relay, relay_b)
        self.a = Profiled(pair.a)
        self.relay.accept()
        self.b = Profiled(pair.b)
        relay_b.accept()
        if not rig.pair_linked(pair.a, pair.b, 120):
            raise RuntimeError("units did not link under callgrind:\n" + self.b.proc.stderr_text())
        # Past the panel ports' first keepalive expiry (15 s after start), which is not idling.
        time.sleep(17)
        self.idle = None   # {unit: {function: instructions a second}}

    def phase(self, events):
        """Runs events() between zero and dump on both units; returns ({unit: {function:
        instructions}}, {unit: (inclusive)}, seconds, {unit: context switches})."""
        for p in (self.a, self.b):
            p.zero()
        sw = {"A": self.a.switches(), "B": self.b.switches()}
        t0 = time.monotonic()
        events()
        seconds = time.monotonic() - t0
        sw = {"A": self.a.switches() - sw["A"], "B": self.b.switches() - sw["B"]}
        own, incl = {}, {}
        for name, p in (("A", self.a), ("B", self.b)):
            own[name], incl[name] = report.callgrind_costs(p.dump())
        return own, incl, seconds, sw

    def close(self):
        for p in (self.a, self.b):
            p.stop()
        for r in self.relays:
            r.close()


# --- the events

def mirror(session, n):
    session.pair.controllers.mirror(n)


def rs232(session, n, size, a_to_b):
    a2, b2 = session.pair.a.pty("ttyS2"), session.pair.b.pty("ttyS2")
    src, dst = (a2, b2) if a_to_b else (b2, a2)
    src.read_available()
    dst.read_available()
    for i in range(n):
        chunk = bytes((i + k) & 0xFF for k in range(size))
        os.write(src.master, chunk)
        got = b""
        deadline = time.monotonic() + 10
        while len(got) < size and time.monotonic() < deadline:
            got += dst.read_available()
            if len(got) < size:
                time.sleep(0.002)
        if got != chunk:
            raise RuntimeError("RS-232 chunk %d: sent %d bytes, got %d" % (i, size, len(got)))
        time.sleep(0.02)


def panel_presses(session, n):
    sock = session.pair.a.open_panel(TOGGLE_PANEL, timeout=30)
    try:
        def run():
            first = session.pair.controllers.commands()[0]
            for i in range(n):
                sock.sendall(rig.panel_frame(2, 1) + rig.panel_frame(2, 0))
                if not rig.wait_until(
                        lambda: session.pair.controllers.commands()[0] >= first + i + 1, 10):
                    raise RuntimeError("panel press %d changed no output" % i)
        return session.phase(run)
    finally:
        sock.close()


def snmp_gets(session, n):
    for _ in range(n):
        reply = session.relay.get(SNMP_OID)
        if reply[0] != SNMP_OID:
            raise RuntimeError("SNMP get answered %r" % reply)


def broadcasts(session, clients, n):
    fleet = webfleet.WebFleet(session.pair.a, clients)
    try:
        time.sleep(2)

        def run():
            for _ in range(n):
                bench.fanout_samples(session.pair, fleet, 1)
        return session.phase(run)
    finally:
        fleet.close()
        # The unit lets go of the clients' connections before the next phase is counted.
        time.sleep(3 + clients / 100)


# --- the table

def per_event(session, result, n, unit):
    """({function: self instructions}, {function: with what it calls}) of one of the n
    events of a phase (session.phase's result) at unit, the idle rate taken off."""
    own, incl, seconds, _ = result
    idle_own, idle_incl = session.idle[unit]
    return ({k: (v - idle_own.get(k, 0) * seconds) / n for k, v in own[unit].items()},
            {k: (v - idle_incl.get(k, 0) * seconds) / n for k, v in incl[unit].items()})


def short(entry):
    name = report.callgrind_function(entry)
    name = re.sub(r"\(.*\)( const)?$", "", name)
    lib = report.callgrind_library(entry)
    return (name if lib == "tolvane" else "%s [%s]" % (name, lib))[:70]


def top(own, k=3):
    total = sum(own.values())
    best = sorted(own.items(), key=lambda kv: -kv[1])[:k]
    return ", ".join("%s %.0f%%" % (short(e), 100.0 * v / total) for e, v in best) if total else ""


def write_listing(path, title, own, incl):
    with open(path, "a") as f:
        f.write("== %s\n-- self instructions per event\n" % title)
        for e, v in sorted(own.items(), key=lambda kv: -kv[1])[:40]:
            f.write("%10.0f  %s\n" % (v, e))
        f.write("-- the program's functions with what they call, per event\n")
        for e, v in sorted(report.program_functions(incl).items(), key=lambda kv: -kv[1])[:25]:
            f.write("%10.0f  %s\n" % (v, e))
        f.write("\n")


def run_session(pair, immediate, args, table, listing):
    mode = "immediate" if immediate else "poll"
    session = Session(pair, immediate)
    try:
        idle_own, idle_incl, seconds, sw = session.phase(lambda: time.sleep(IDLE_SECONDS))
        session.idle = {u: ({k: v / seconds for k, v in idle_own[u].items()},
                            {k: v / seconds for k, v in idle_incl[u].items()}) for u in "AB"}
        n = args.events
        for size in (1, 1000):
            for a_to_b in (True, False):
                way = "A->B" if a_to_b else "B->A"
                result = session.phase(lambda: rs232(session, n, size, a_to_b))
                for u in "AB":
                    emit(table, listing, "RS-232 %d byte%s %s, %s, %s" % (
                        size, "s" if size > 1 else "", way, mode, u),
                        *per_event(session, result, n, u), "%d chunks" % n)
        if immediate:
            return
        for u in "AB":
            wake = max(sw[u], 1)
            emit(table, listing, "idle wake-up, %s" % u,
                 {k: v / wake for k, v in idle_own[u].items()},
                 {k: v / wake for k, v in idle_incl[u].items()},
                 "%d wake-ups in %d s" % (sw[u], IDLE_SECONDS))
        result = session.phase(lambda: mirror(session, n))
        for u in "AB":
            own, incl = per_event(session, result, n, u)
            emit(table, listing, "GPIO mirror, %s" % u, own, incl, "%d reports" % n)
            if u == "A":
                mirror_a = sum(own.values())   # what a broadcast's report costs without clients
        emit(table, listing, "panel press (toggle, press + release), A",
             *per_event(session, panel_presses(session, n), n, "A"), "%d presses" % n)
        emit(table, listing, "SNMP get, A",
             *per_event(session, session.phase(lambda: snmp_gets(session, n)), n, "A"),
             "%d gets" % n)
        for clients, count in ((1, n), (100, max(n // 4, 1)), (1000, max(n // 20, 1))):
            own, incl = per_event(session, broadcasts(session, clients, count), count, "A")
            each = (sum(own.values()) - mirror_a) / clients
            emit(table, listing, "web gpio broadcast, %d client%s, A" %
                 (clients, "s" if clients > 1 else ""), own, incl,
                 "%d broadcasts; %.0f a client beyond the mirror's %.0f"
                 % (count, each, mirror_a), extra=[("per client", each)])
    finally:
        session.close()


def emit(table, listing, label, own, incl, note, extra=()):
    total = sum(own.values())
    table.row(label, "%9.0f  (%s)" % (total, top(own)), "", None,
              figures=[("instructions", total)] + list(extra))
    table.note("  %s; %s" % (label, note))
    write_listing(listing, label, own, incl)


def main():
    args = parse_args()
    builds = bench.prepare(args)
    names = bench.build_names(builds)
    tables = [report.Table(name if len(builds) > 1 else "") for name in names]
    out_dir = os.path.join(builds[0], "bench")
    os.makedirs(out_dir, exist_ok=True)
    listings = [os.path.join(out_dir, "events-%s.txt" % n.replace("/", "_")) for n in names]
    for path in listings:
        open(path, "w").close()
    with rig.Sandbox() as sb:
        pair = bench.Pair(sb)
        try:
            for immediate in (False, True):
                for build, table, listing in zip(builds, tables, listings):
                    os.environ["TOLVANE_BUILD_DIR"] = build
                    table.note("%s mode: load average %s" % (
                        "immediate" if immediate else "poll", bench.loadavg()))
                    print(".. %s mode [%s]" % ("immediate" if immediate else "poll", build),
                          flush=True)
                    run_session(pair, immediate, args, table, listing)
        finally:
            pair.stop()
            pair.close()
    for table in tables:
        table.note("user-space instructions per event (callgrind), the idle rate over each "
                   "phase taken off; kernel work (system calls, TCP, pseudo-terminals) is "
                   "not counted; in brackets the three functions with the most self "
                   "instructions and their shares")
        table.print()
        table.save(os.path.join(out_dir, "events-table%s.txt"
                                % ("" if table is tables[0] else "-compare")))
    if len(tables) > 1:
        both = report.side_by_side(tables, names)
        print("\n" + both, end="", flush=True)
        with open(os.path.join(out_dir, "events-side-by-side.txt"), "w") as f:
            f.write(both)
    for path in listings:
        print("listing:", path)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Benchmark of two paired tolvane units on this machine: GPIO mirror latency, RS-232
pass-through, serial to network beside ser2net, idle cost and web fan-out.

Run as root from the source tree after building (see README.md beside this file):

    python3 bench/bench.py [--build build] [--rs232-immediate] [--compare-build DIR]

Prints a table and writes CDF plots of the latency distributions to <build>/bench/; with
--compare-build, every phase runs for both builds in turn and a third table sets their
figures side by side.
"""

import argparse
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "rig"))

import rig  # noqa: E402
import fanout as fanout_reference  # noqa: E402
import probes  # noqa: E402
import report  # noqa: E402
import webfleet  # noqa: E402

LINE_RATE = 11520          # bytes a second: 115200 bit/s with start and stop bits
SER2NET_PORT = 3333
FLOOR_PORT = 3334
RELAY_PORT = 3335


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"),
                    help="build folder of tolvane (RelWithDebInfo, no sanitizers)")
    ap.add_argument("--rs232-immediate", action="store_true",
                    help="also run the RS-232 figures with rs232_immediate=1 in config.conf")
    ap.add_argument("--samples", type=int, default=1000, help="samples per latency figure")
    ap.add_argument("--megabytes", type=int, default=16, help="size of the RS-232 transfers")
    ap.add_argument("--idle-seconds", type=int, default=30)
    ap.add_argument("--no-callgrind", action="store_true", help="skip the wake-up cost figure")
    ap.add_argument("--compare-build", metavar="DIR",
                    help="a second build folder (e.g. of the unchanged tree): each phase runs "
                    "for both, and a table gives the figures side by side with their ratio")
    return ap.parse_args()


def install_packages():
    """The few Debian packages only the benchmark needs, installed on first use."""
    with open(os.path.join(HERE, "debian-packages.txt")) as f:
        wanted = [w for w in f.read().split() if w]
    missing = [p for p in wanted
               if subprocess.run(["dpkg", "-s", p], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode != 0]
    if missing:
        print("installing", " ".join(missing), flush=True)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing,
                          env=env).returncode != 0:
            subprocess.run(["apt-get", "update"], env=env, check=True)
            subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing,
                           env=env, check=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


# --- the pair of units

def immediate_line(immediate):
    """The config.conf line that switches rs232_immediate on, or nothing."""
    return "rs232_immediate=1\n" if immediate else ""


class Pair:
    """Units A (server mode) and B (client mode, dst_ip A) on one veth, their controllers
    played by the benchmark, plus a third namespace for ser2net."""

    def __init__(self, sb, immediate=False):
        self.sb = sb
        line = immediate_line(immediate)
        self.a, self.b = sb.pair(line, line)
        self.s = sb.unit("ser2net")
        # ser2net resolves its accepter with AI_ADDRCONFIG, which wants a non-loopback address.
        self.s.ip("link", "add", "eth0", "type", "veth", "peer", "name", "eth1")
        self.s.ip("addr", "add", "10.78.0.1/24", "dev", "eth0")
        self.s.ip("link", "set", "eth0", "up")
        # The GPIO mirror's reference: socat relays bytes from a pseudo-terminal in A over the
        # same veth into one in B, as the units relay an input report into an output command.
        self.relay = (rig.Pty(), rig.Pty())
        self.controllers = probes.Controllers(self.a.pty("ttyS3"), self.b.pty("ttyS3"),
                                              self.relay)
        self.relay_procs = []
        self.pa = self.pb = None
        self.immediate = immediate
        self.build = None

    def configure(self, immediate):
        line = immediate_line(immediate)
        rig.write_pair_configs(self.a, self.b, line, line)
        self.immediate = immediate

    def start(self):
        self.build = rig.build_dir()
        self.pa = self.a.start_tolvane()
        self.pb = self.b.start_tolvane()
        if not rig.pair_linked(self.a, self.b, 15):
            raise RuntimeError("units did not link:\n" + self.pb.stderr_text())
        time.sleep(1)

    def ensure(self, immediate=False):
        """Both units running the build that TOLVANE_BUILD_DIR names, in the given mode;
        restarted only when they are not already."""
        running = self.pa and self.pb and self.pa.alive() and self.pb.alive()
        if running and self.build == rig.build_dir() and self.immediate == immediate:
            return
        self.stop()
        if self.immediate != immediate:
            self.configure(immediate)
        self.start()

    def stop_b(self):
        if self.pb:
            self.pb.stop()
            self.pb = None

    def stop(self):
        self.stop_b()
        if self.pa:
            self.pa.stop()
            self.pa = None

    def pid_a(self):
        return self.pa.program_pid("tolvane")

    def pid_b(self):
        return self.pb.program_pid("tolvane")

    def start_relay(self):
        """The socat relay of mirror_and_relay(), once for the run."""
        if self.relay_procs:
            return
        listener = self.b.spawn(["socat", "TCP-LISTEN:%d,bind=%s,reuseaddr,nodelay"
                                 % (RELAY_PORT, rig.PAIR_B_ADDR),
                                 "OPEN:%s,rawer" % self.relay[1].slave])
        self.relay_procs.append(listener)
        if not rig.wait_until(lambda: self.b.listening(RELAY_PORT), 5):
            raise RuntimeError("socat relay did not listen:\n" + listener.stderr_text())
        self.relay_procs.append(self.a.spawn(["socat", "OPEN:%s,rawer" % self.relay[0].slave,
                                              "TCP:%s:%d,nodelay" % (rig.PAIR_B_ADDR,
                                                                     RELAY_PORT)]))
        time.sleep(0.5)

    def close(self):
        for p in self.relay_procs:
            p.stop()
        self.controllers.close()


def has_web_protocol(unit):
    """True when a new web client is greeted (the JSON protocol is in this build)."""
    fleet = webfleet.WebFleet(unit, 1)
    try:
        return rig.wait_until(lambda: fleet.counts()[0] > 0, 3)
    finally:
        fleet.close()


def knows_immediate(sb, name):
    """Whether the build under test knows rs232_immediate: a unit started with it on names
    it in the web "system" message, which carries the optional keys set away from their
    defaults (a build that does not know the key leaves it out, as does one with no web
    protocol at all)."""
    unit = sb.unit(name)
    unit.write_config("[General]\n" + immediate_line(True))
    sb.mcu_line(unit)
    p = unit.start_tolvane(ports=(10014,))
    try:
        web = rig.WebClient.connect(unit)
        try:
            system = web.recv_type("system", 10)
        finally:
            web.close()
    except (ConnectionError, OSError):
        system = None
    finally:
        p.stop()
    return bool(system) and "rs232_immediate" in system.get("data", {})


# --- the figures

def measure_idle(pair, seconds, table):
    """CPU and memory of both programs, linked and without traffic."""
    pids = {"A": pair.pid_a(), "B": pair.pid_b()}
    first = {k: rig.cpu_sample(p) for k, p in pids.items()}
    time.sleep(seconds)
    last = {k: rig.cpu_sample(p) for k, p in pids.items()}
    tick = os.sysconf("SC_CLK_TCK")
    for k in pids:
        d = {f: last[k][f] - first[k][f] for f in ("ticks", "utime", "stime", "cpu_ns", "switches")}
        stat_pct = 100.0 * d["ticks"] / tick / seconds
        table.row("idle CPU, %s (%d s)" % (k, seconds),
                  "%.2f %% of a core (stat: user %d + sys %d ticks; schedstat %.2f %%), "
                  "%.0f wake-ups/s" % (stat_pct, d["utime"], d["stime"],
                                       100.0 * d["cpu_ns"] / 1e9 / seconds,
                                       d["switches"] / seconds),
                  "<= 0.5 %", stat_pct <= 0.5,
                  figures=[("% of a core", stat_pct), ("wake-ups/s", d["switches"] / seconds)])
        table.row("resident memory, %s idle" % k, "%.1f MB" % (last[k]["rss_kb"] / 1024),
                  "<= 15 MB", last[k]["rss_kb"] <= 15 * 1024,
                  figures=[("MB", last[k]["rss_kb"] / 1024)])


def measure_mirror(pair, samples, label, table, plots, target_p99, target_median=None):
    lat = pair.controllers.mirror(samples)
    ok = report.p99(lat) <= target_p99 * 1e6
    target = "p99 <= %g ms" % target_p99
    if target_median is not None:
        ok = ok and report.median(lat) <= target_median * 1e6
        target = "median <= %g ms, " % target_median + target
    table.latency_row(label, lat, target, ok)
    plots.add("gpio", label, lat)
    return lat


def measure_mirror_and_relay(pair, samples, table, plots):
    """The quiet mirror and the socat relay of the same frame, sample by sample."""
    pair.start_relay()
    ours, relayed = pair.controllers.mirror_and_relay(samples)
    label = "GPIO mirror A->B, quiet"
    table.latency_row(label, ours, "median <= 0.5 ms, p99 <= 2 ms",
                      report.median(ours) <= 0.5e6 and report.p99(ours) <= 2e6)
    plots.add("gpio", label, ours)
    label = "floor: socat relay of the report frame A->B"
    table.latency_row(label, relayed, "", None)
    plots.add("gpio", label, relayed)
    table.row("GPIO mirror / socat relay", "median latency %.2f, p99 latency %.2f"
              % (report.median(ours) / report.median(relayed), report.p99(ours) / report.p99(relayed)),
              "", None, figures=[("median ratio", report.median(ours) / report.median(relayed)),
                                 ("p99 ratio", report.p99(ours) / report.p99(relayed))])
    table.note("mirror and relay interleaved: %d samples each, the order within each pair drawn"
               % samples)
    return ours


def measure_loaded_mirror(pair, samples, web, table, plots):
    fleets = []
    if web:
        fleets = [webfleet.WebFleet(pair.a, 100), webfleet.WebFleet(pair.b, 100)]
    load = probes.SerialLoad([(pair.a.pty("ttyS2").master, pair.b.pty("ttyS2").master),
                              (pair.b.pty("ttyS2").master, pair.a.pty("ttyS2").master)],
                             LINE_RATE)
    try:
        time.sleep(1)
        label = "GPIO mirror A->B, loaded"
        table.note("loaded: RS-232 both ways at the line rate"
                   + (", 100 web clients on each unit" if web else ", no web clients"))
        measure_mirror(pair, samples, label, table, plots, 3)
    finally:
        written, received, secs = load.stop()
        for f in fleets:
            f.close()
        drain(pair)
    table.note("RS-232 load during that figure: %s B/s written, %s B/s arrived"
               % (" / ".join("%.0f" % (w / secs) for w in written),
                  " / ".join("%.0f" % (r / secs) for r in received)))


def drain(pair, seconds=1.0):
    """Reads what is still on its way out of both RS-232 lines, so the next figure starts clean."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for u in (pair.a, pair.b):
            u.pty("ttyS2").read_available()
        time.sleep(0.05)


def fanout_samples(pair, fleet, samples):
    """Input reports with fresh states each; (first client, last client) times from each."""
    first, last, previous = [], [], None
    for _ in range(samples):
        states = previous
        while states == previous:
            states = probes.states_for(random.randrange(255))
        fleet.expect(b'"gpi":[' + b",".join(b"%d" % v for v in states) + b"]")
        _, t0 = pair.controllers.report(states)
        t_first, t_last = fleet.wait_all()
        first.append(t_first - t0)
        last.append(t_last - t0)
        previous = states
        time.sleep(random.uniform(0.005, 0.015))
    return first, last


def measure_fanout(pair, clients, samples, table, plots, kernel_stamps=False):
    pid = pair.pid_a()
    before = rig.rss_kb(pid)[0]
    fleet = webfleet.WebFleet(pair.a, clients, kernel_stamps=kernel_stamps)
    try:
        time.sleep(1)
        cpu0 = fleet.cpu_seconds()
        first, lat = fanout_samples(pair, fleet, samples)
        client_cpu = (fleet.cpu_seconds() - cpu0) / samples
        after = rig.rss_kb(pid)[0]
        last = fleet.last_texts()[-1]
    finally:
        fleet.close()
    if '"gpio"' not in last:
        raise RuntimeError("last web message is not gpio: " + last[:200])
    stamps = ", kernel stamps" if kernel_stamps else ""
    label = "web fan-out, %d clients (last one%s)" % (clients, stamps)
    table.latency_row(label, lat, "p99 <= 20 ms", report.p99(lat) <= 20e6)
    table.note("%d clients%s: first client median %.3f ms; the clients' own process used %.2f ms "
               "of CPU a sample" % (clients, stamps, report.median(first) / 1e6, client_cpu * 1e3))
    plots.add("fanout", "%d clients%s" % (clients, stamps), lat)
    if kernel_stamps:
        return last
    table.row("resident memory per web client, %d" % clients,
              "%.1f kB (%.1f MB before, %.1f MB with them)"
              % ((after - before) / clients, before / 1024, after / 1024), "", None,
              figures=[("kB a client", (after - before) / clients)])
    return last


def serial_latency(write_fd, reader, samples, label, table, plots, target=("", None)):
    lat = probes.one_byte_latency(write_fd, probes.reader_of(reader), samples)
    table.latency_row(label, lat, *target)
    plots.add("serial", label, lat)
    return lat


def dropped_lines(procs):
    """What the programs logged about bytes or peers they gave up on."""
    pattern = re.compile(r".*(dropped|not reading).*")
    return [m.group(0) for p in procs if p for m in pattern.finditer(p.stderr_text())]


def note_losses(table, procs, intact):
    if not intact:
        for line in dropped_lines(procs)[-5:]:
            table.note("  logged: " + line)


def serial_throughput(write_fd, reader, data, label, table, target_mbs=None, procs=()):
    (secs, intact), = probes.pump_through([(write_fd, probes.reader_of(reader), data)])
    mbs = len(data) / secs / 1e6
    table.row(label, "%.2f MB/s (%d MB in %.2f s), %s" % (
        mbs, len(data) >> 20, secs, "intact" if intact else "LOST OR REORDERED"),
        ">= %g MB/s, intact" % target_mbs if target_mbs else "intact",
        intact and (target_mbs is None or mbs >= target_mbs), figures=[("MB/s", mbs)])
    note_losses(table, procs, intact)
    return mbs


def measure_pair_rs232(pair, args, data, mode, table, plots):
    """One-byte latency and 16 MB between the two units, one way and both ways at once."""
    a2, b2 = pair.a.pty("ttyS2"), pair.b.pty("ttyS2")
    target = (("median <= 0.2 ms", lambda l: report.median(l) <= 0.2e6) if mode == "immediate"
              else ("median <= 6 ms, p99 <= 11 ms",
                    lambda l: report.median(l) <= 6e6 and report.p99(l) <= 11e6))
    lat = probes.one_byte_latency(a2.master, probes.reader_of(b2.master), args.samples)
    label = "RS-232 A->B one byte, %s" % mode
    table.latency_row(label, lat, target[0], target[1](lat))
    plots.add("serial", label, lat)
    serial_throughput(a2.master, b2.master, data,
                      "RS-232 A->B %d MB, %s" % (len(data) >> 20, mode), table, 10,
                      (pair.pa, pair.pb))
    back = bytes(reversed(data))
    results = probes.pump_through([(a2.master, probes.reader_of(b2.master), data),
                                   (b2.master, probes.reader_of(a2.master), back)])
    table.row("RS-232 both ways at once, %s" % mode, ", ".join(
        "%s %.2f MB/s %s" % (d, len(data) / s / 1e6, "intact" if ok else "LOST OR REORDERED")
        for d, (s, ok) in zip(("A->B", "B->A"), results)), "intact",
        all(ok for _, ok in results),
        figures=[("%s MB/s" % d, len(data) / s / 1e6) for d, (s, _) in zip(("A->B", "B->A"), results)])
    note_losses(table, (pair.pa, pair.pb), all(ok for _, ok in results))
    return lat


def measure_link_peer(pair, args, data, mode, table, plots):
    """The same bytes from A's /dev/ttyS2 to the benchmark as A's link peer (B stopped)."""
    pair.stop_b()
    time.sleep(0.5)
    peer = probes.LinkPeer(pair.b.open_link(host=rig.PAIR_A_ADDR))
    try:
        a2 = pair.a.pty("ttyS2")
        lat = serial_latency(a2.master, peer, args.samples,
                             "serial->net tolvane one byte, %s" % mode,
                             table, plots)
        mbs = serial_throughput(a2.master, peer, data,
                                "serial->net tolvane %d MB, %s" % (len(data) >> 20, mode), table,
                                procs=(pair.pa,))
    finally:
        peer.close()
    return lat, mbs


def ser2net_config(path, device, chardelay):
    options = "  options:\n    chardelay: false\n" if not chardelay else ""
    with open(path, "w") as f:
        f.write("connection: &bench\n  accepter: tcp,127.0.0.1,%d\n"
                "  connector: serialdev,%s,115200n81,local\n%s" % (SER2NET_PORT, device, options))


def measure_ser2net(pair, args, data, chardelay, table, plots):
    s2 = pair.s.pty("ttyS2")
    cfg = os.path.join(pair.s.dir, "ser2net-%d.yaml" % chardelay)
    ser2net_config(cfg, s2.slave, chardelay)
    proc = pair.s.spawn(["ser2net", "-n", "-c", cfg])
    try:
        sock = pair.s.connect_tcp(SER2NET_PORT)
        time.sleep(0.5)   # ser2net opens the device once the client is there
        s2.read_available()
        mode = "chardelay default" if chardelay else "chardelay false"
        lat = serial_latency(s2.master, sock, args.samples,
                             "serial->net ser2net one byte, %s" % mode, table, plots)
        mbs = serial_throughput(s2.master, sock, data,
                                "serial->net ser2net %d MB, %s" % (len(data) >> 20, mode), table)
        sock.close()
    finally:
        proc.stop()
    return lat, mbs


def measure_floor(pair, args, table, plots):
    """The units' one-byte path with no unit program in it: socat relays A's /dev/ttyS2 over
    the same veth to B's. What this takes is what the machine itself adds to every figure
    (two pseudo-terminal hops, one TCP hop, two process wake-ups), measured the same way."""
    pair.stop()
    a2, b2 = pair.a.pty("ttyS2"), pair.b.pty("ttyS2")
    listener = pair.b.spawn(["socat", "TCP-LISTEN:%d,bind=%s,reuseaddr,nodelay"
                             % (FLOOR_PORT, rig.PAIR_B_ADDR), "OPEN:%s,rawer" % b2.slave])
    try:
        if not rig.wait_until(lambda: pair.b.listening(FLOOR_PORT), 5):
            raise RuntimeError("socat did not listen:\n" + listener.stderr_text())
        sender = pair.a.spawn(["socat", "OPEN:%s,rawer" % a2.slave,
                               "TCP:%s:%d,nodelay" % (rig.PAIR_B_ADDR, FLOOR_PORT)])
        try:
            # The first byte proves the chain is up; it is not a sample.
            probes.one_byte_latency(a2.master, probes.reader_of(b2.master), 1, gap_ms=(500, 500))
            return serial_latency(a2.master, b2.master, args.samples,
                                  "floor: socat A->B one byte", table, plots)
        finally:
            sender.stop()
    finally:
        listener.stop()


def compare_floor(table, ours, floor):
    for mode, lat in ours.items():
        table.row("RS-232 A->B one byte, %s / floor" % mode,
                  "median latency %.2f, p99 latency %.2f"
                  % (report.median(lat) / report.median(floor), report.p99(lat) / report.p99(floor)),
                  "", None)


def compare(table, ours, theirs):
    for (mode, (lat, mbs)) in ours.items():
        for (their_mode, (tlat, tmbs)) in theirs.items():
            table.row("ours/ser2net, %s / %s" % (mode, their_mode),
                      "throughput %.2f, median latency %.2f, p99 latency %.2f"
                      % (mbs / tmbs, report.median(lat) / report.median(tlat),
                         report.p99(lat) / report.p99(tlat)), "", None)


# --- what one wake-up costs

def callgrind_run(unit, seconds, out_dir):
    """tolvane under callgrind for seconds after start-up; returns (profile, wake-ups in
    those seconds)."""
    out = "/tmp/callgrind.out.%d" % seconds
    p = unit.start(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                    rig.binary("tolvane")])
    if not p.wait_for(re.compile(r"(MyServer: listen\n.*){5}", re.S), timeout=120):
        raise RuntimeError("tolvane under callgrind did not start:\n" + p.stderr_text())
    pid = p.program_pid("callgrind")
    # Counted from here, not from the start: start-up's switches under valgrind vary from run
    # to run by more than an idle program's few wake-ups a second.
    switches = -rig.cpu_sample(pid)["switches"]
    time.sleep(seconds)
    switches += rig.cpu_sample(pid)["switches"]
    p.sigint()
    p.wait(60)
    profile = os.path.join(out_dir, os.path.basename(out))
    shutil.copy(os.path.join(unit.tmp, os.path.basename(out)), profile)
    return profile, switches


def annotate(profile, inclusive):
    """{file:function [object]: instructions} of a callgrind profile."""
    return report.callgrind_functions(subprocess.run(
        ["callgrind_annotate", "--auto=no", "--tree=none", "--threshold=100",
         "--inclusive=" + ("yes" if inclusive else "no"), profile],
        stdout=subprocess.PIPE, text=True, check=True).stdout)


def measure_wakeup(pair, out_dir, table):
    """Two idle runs of different length under callgrind (A in server mode, no peer); their
    difference is the idle cost without start-up and shut-down, split by function."""
    pair.stop()
    short, sw_short = callgrind_run(pair.a, 5, out_dir)
    long, sw_long = callgrind_run(pair.a, 25, out_dir)
    wakeups = max(sw_long - sw_short, 1)

    def per_wakeup(inclusive):
        fs, fl = annotate(short, inclusive), annotate(long, inclusive)
        return {k: (fl[k] - fs.get(k, 0)) / wakeups for k in fl}

    own = per_wakeup(False)
    total = sum(own.values())
    table.row("instructions per wake-up, A idle",
              "%.0f user-space instructions (%d wake-ups in 20 s, callgrind)"
              % (total, wakeups), "", None, figures=[("instructions", total)])
    by_lib = {}
    for k, v in own.items():
        lib = report.callgrind_library(k)
        by_lib[lib] = by_lib.get(lib, 0) + v
    table.note("per wake-up by object: " + ", ".join(
        "%s %.0f" % (lib, v) for lib, v in sorted(by_lib.items(), key=lambda kv: -kv[1])[:6]))
    table.note("per wake-up, top functions (self instructions, share):")
    for name, v in sorted(own.items(), key=lambda kv: -kv[1])[:10]:
        table.note("  %6.0f %5.1f %%  %s" % (v, 100.0 * v / total,
                                           report.callgrind_function(name)[:90]))
    table.note("per wake-up, tolvane's own code with what it calls (inclusive):")
    inclusive = report.program_functions(per_wakeup(True))
    for name, v in sorted(inclusive.items(), key=lambda kv: -kv[1])[:6]:
        table.note("  %6.0f %5.1f %%  %s" % (v, 100.0 * v / total, name[:90]))


class Run:
    """One build under test and what the benchmark gathers of it: its table, whether it
    greets web clients and knows rs232_immediate, its RS-232 figures for the ratios."""

    def __init__(self, name, build, out_dir, table):
        self.name, self.build, self.out_dir, self.table = name, build, out_dir, table
        self.web = False
        self.knows_immediate = False
        self.pair_lat, self.ours = {}, {}

    def use(self):
        """Makes this build the one the rig starts from now on."""
        os.environ["TOLVANE_BUILD_DIR"] = self.build


def prepare(args):
    """The build folders of --build and --compare-build (where the script has it), once the
    machine is ready to run them: root, the benchmark's packages, the open-file limit raised to the hard limit (1,000
    web clients need more than 1,024 descriptors on both ends)."""
    if os.geteuid() != 0:
        sys.exit("the benchmark needs root (namespaces, mounts)")
    builds = [os.path.abspath(args.build)]
    if getattr(args, "compare_build", None):
        builds.append(os.path.abspath(args.compare_build))
    os.environ["TOLVANE_BUILD_DIR"] = builds[0]
    install_packages()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return builds


def main():
    args = parse_args()
    builds = prepare(args)
    out_dir = os.path.join(builds[0], "bench")
    names = build_names(builds)
    runs = []
    for i, (name, build) in enumerate(zip(names, builds)):
        run_dir = out_dir if i == 0 else os.path.join(out_dir, "compare")
        os.makedirs(run_dir, exist_ok=True)
        runs.append(Run(name, build, run_dir,
                        report.Table(name if len(builds) > 1 else "")))
    # The phases that measure no unit program (ser2net, the floor) run once; their rows go
    # to a table of their own when two builds are compared.
    shared = report.Table("both") if len(runs) > 1 else runs[0].table
    plots = report.Plots(out_dir, prefix=len(runs) > 1)
    shared.note("machine: %s" % report.machine())
    for run in runs:
        run.table.note("build: %s" % run.build)
    data = random.Random(1).randbytes(args.megabytes << 20)
    with rig.Sandbox() as sb:
        if args.rs232_immediate:
            for i, run in enumerate(runs):
                run.use()
                run.knows_immediate = knows_immediate(sb, "probe%d" % i)
        pair = Pair(sb)
        try:
            run_all(pair, args, data, runs, shared, plots)
        finally:
            pair.stop()
            pair.close()
    for table in [r.table for r in runs] + ([shared] if len(runs) > 1 else []):
        table.print()
    if len(runs) > 1:
        both = report.side_by_side([r.table for r in runs], [r.name for r in runs])
        print("\n" + both, end="", flush=True)
        with open(os.path.join(out_dir, "table-side-by-side.txt"), "w") as f:
            f.write(both)
        runs[1].table.save(os.path.join(runs[1].out_dir, "table.txt"))
        shared.save(os.path.join(out_dir, "table-shared.txt"))
    for path in plots.write():
        print("plot:", path)
    runs[0].table.save(os.path.join(out_dir, "table.txt"))


def build_names(builds):
    """Short distinct names of the build folders for the tables: their last path parts."""
    depth = 1
    while True:
        names = [os.path.join(*b.rstrip("/").split("/")[-depth:]) for b in builds]
        if len(set(names)) == len(names) or depth > 8:
            return names
        depth += 1


def phase(table, name):
    table.note("%s: load average %s" % (name, loadavg()))
    print("..", name + (" [%s]" % table.name if table.name else ""), flush=True)


def for_each_build(runs, name, measure, pair=None, immediate=False):
    """One phase: measure(run) for each build in turn, the pair running that build first
    when the phase needs the units."""
    for run in runs:
        run.use()
        if pair:
            pair.ensure(immediate)
        phase(run.table, name)
        measure(run)


def run_all(pair, args, data, runs, shared, plots):
    def idle(run):
        measure_idle(pair, args.idle_seconds, run.table)

    def quiet_mirror(run):
        measure_mirror_and_relay(pair, args.samples, run.table, plots.of(run.name))
        run.web = has_web_protocol(pair.a)
        if not run.web:
            run.table.note("this build greets no web client: web figures left out")

    def fanout(run):
        # Before any RS-232 traffic: the activity flag's fall would add a broadcast. Each
        # figure is followed by the reference sender's with as many clients: the same
        # message through the same kind of connections, written in one loop of send()s.
        # With kernel stamps, both leave out the time the Python clients take to read.
        if not run.web:
            return
        for clients, samples in ((100, 300), (1000, 200)):
            template = measure_fanout(pair, clients, samples, run.table, plots.of(run.name))
            fanout_reference.measure_reference_fanout(
                pair.a, clients, samples, template, run.table, plots.of(run.name),
                out_dir=run.out_dir)
        measure_fanout(pair, 1000, 200, run.table, plots.of(run.name), kernel_stamps=True)
        fanout_reference.measure_reference_fanout(
            pair.a, 1000, 200, template, run.table, plots.of(run.name), out_dir=run.out_dir,
            kernel_stamps=True)

    def loaded_mirror(run):
        measure_loaded_mirror(pair, args.samples, run.web, run.table, plots.of(run.name))

    def rs232(mode):
        def measure(run):
            if mode == "immediate" and not run.knows_immediate:
                run.table.note("this tolvane does not know rs232_immediate: the key is ignored")
            run.pair_lat[mode] = measure_pair_rs232(pair, args, data, mode, run.table,
                                                    plots.of(run.name))
            run.ours[mode] = measure_link_peer(pair, args, data, mode, run.table,
                                               plots.of(run.name))
        return measure

    def wakeup(run):
        measure_wakeup(pair, run.out_dir, run.table)

    for_each_build(runs, "idle", idle, pair)
    for_each_build(runs, "GPIO mirror", quiet_mirror, pair)
    if any(r.web for r in runs):
        for_each_build([r for r in runs if r.web], "web fan-out", fanout, pair)
    for_each_build(runs, "GPIO mirror under load", loaded_mirror, pair)
    for_each_build(runs, "RS-232 between the units", rs232("poll"), pair)
    phase(shared, "ser2net")
    theirs = {"chardelay default": measure_ser2net(pair, args, data, True, shared, plots),
              "chardelay false": measure_ser2net(pair, args, data, False, shared, plots)}
    if args.rs232_immediate:
        for_each_build(runs, "RS-232 with rs232_immediate=1", rs232("immediate"), pair,
                       immediate=True)
        pair.configure(immediate=False)
    phase(shared, "floor of this machine")
    floor = measure_floor(pair, args, shared, plots)
    for run in runs:
        compare(run.table, run.ours, theirs)
        compare_floor(run.table, run.pair_lat, floor)
    if not args.no_callgrind:
        for_each_build(runs, "wake-up cost", wakeup)


if __name__ == "__main__":
    main()

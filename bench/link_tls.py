#!/usr/bin/env python3
"""The unit link with and without link_psk (TLS 1.2, ECDHE-PSK): the pair of bench.py, both
units with the same key or none, in alternating turns; GPIO mirror A->B, RS-232 16 MB A->B and
both ways at once, and the CPU time each unit spends a megabyte of RS-232, side by side with
the ratio key on / key off. Not a test: the figures depend on the machine.

    python3 bench/link_tls.py [--build DIR] [--samples N] [--megabytes N] [--turns N]

As root, after building tolvane without sanitizers (see README.md).
"""

import argparse
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "rig"))

import rig  # noqa: E402
import bench  # noqa: E402
import probes  # noqa: E402
import report  # noqa: E402

# Any 64 hexadecimal digits: the cost of the link does not depend on the key.
KEY = "3c9e" * 16
OFF, ON = "key off", "key on"
CONFIG_LINES = {OFF: "", ON: "link_psk=%s\n" % KEY}
MB = 1e6   # as in the MB/s of bench.py


class Figures:
    """What the turns of one configuration gather."""

    def __init__(self):
        self.mirror = []
        self.one_way = []   # (seconds, intact) per turn
        self.both = []      # [(seconds, intact) A->B, (seconds, intact) B->A] per turn
        # transfer -> unit -> [stat ticks, on-CPU ns of all threads, bytes moved]
        self.cpu = {t: {u: [0, 0, 0] for u in "AB"} for t in ("one way", "both ways")}


def start(pair, config):
    pair.stop()
    line = CONFIG_LINES[config]
    rig.write_pair_configs(pair.a, pair.b, line, line)
    pair.start()


def key_set(unit):
    """Whether the running unit has a link key: its web "system" message says so (a build
    that does not know link_psk ignores the key and would link in the clear)."""
    web = rig.WebClient.connect(unit)
    try:
        system = web.recv_type("system", 10)
    finally:
        web.close()
    return bool(system) and system.get("data", {}).get("link_psk_set") == 1


def threads_cpu_ns(pid):
    """On-CPU nanoseconds of every thread: /proc/<pid>/schedstat is the main thread's only."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass   # a thread that ended meanwhile
    return total


def cpu_now(pids):
    return {u: (rig.cpu_sample(p)["ticks"], threads_cpu_ns(p)) for u, p in pids.items()}


def transfer(pair, figures, kind, directions):
    """probes.pump_through with both units' CPU time taken around it."""
    pids = {"A": pair.pid_a(), "B": pair.pid_b()}
    before = cpu_now(pids)
    results = probes.pump_through(directions)
    after = cpu_now(pids)
    moved = sum(len(d) for _, _, d in directions)
    for u in pids:
        acc = figures.cpu[kind][u]
        acc[0] += after[u][0] - before[u][0]
        acc[1] += after[u][1] - before[u][1]
        acc[2] += moved
    if not all(ok for _, ok in results):
        bench.drain(pair)
    return results


def turn(pair, config, n, figures, samples, data, table):
    bench.phase(table, "%s, turn %d" % (config, n + 1))
    start(pair, config)
    if config == ON and not (key_set(pair.a) and key_set(pair.b)):
        raise RuntimeError("a unit started with link_psk does not report it: this build "
                           "does not know the key")
    figures.mirror += pair.controllers.mirror(samples)
    a2, b2 = pair.a.pty("ttyS2").master, pair.b.pty("ttyS2").master
    one_way = transfer(pair, figures, "one way", [(a2, probes.reader_of(b2), data)])
    back = bytes(reversed(data))
    both = transfer(pair, figures, "both ways", [(a2, probes.reader_of(b2), data),
                                                 (b2, probes.reader_of(a2), back)])
    figures.one_way += one_way
    figures.both.append(both)
    bench.note_losses(table, (pair.pa, pair.pb), all(ok for _, ok in one_way + both))


def rates(size, results):
    """MB/s per turn, sorted."""
    return sorted(size / secs / MB for secs, _ in results)


def rows(table, figures, size, turns):
    table.latency_row("GPIO mirror A->B", figures.mirror)
    mbs = rates(size, figures.one_way)
    intact = all(ok for _, ok in figures.one_way)
    table.row("RS-232 A->B %d MB" % (size >> 20),
              "%.2f MB/s (median of %d turns, %.2f to %.2f), %s"
              % (report.median(mbs), turns, mbs[0], mbs[-1],
                 "intact" if intact else "LOST OR REORDERED"),
              "intact", intact, figures=[("MB/s", report.median(mbs))])
    each = list(zip(*figures.both))
    intact = all(ok for d in each for _, ok in d)
    table.row("RS-232 both ways at once", ", ".join(
        "%s %.2f MB/s" % (name, report.median(rates(size, d)))
        for name, d in zip(("A->B", "B->A"), each))
        + (", intact" if intact else ", LOST OR REORDERED"), "intact", intact,
        figures=[("%s MB/s" % name, report.median(rates(size, d)))
                 for name, d in zip(("A->B", "B->A"), each)])
    tick_s = 1.0 / os.sysconf("SC_CLK_TCK")
    for kind, label in (("one way", "A->B"), ("both ways", "both ways")):
        per_mb = {u: (ticks * tick_s * 1e3 / (moved / MB), ns / 1e6 / (moved / MB))
                  for u, (ticks, ns, moved) in figures.cpu[kind].items()}
        table.row("CPU per MB of RS-232, %s" % label,
                  "A %.2f ms, B %.2f ms (utime+stime; all threads' schedstat A %.2f, B %.2f)"
                  % (per_mb["A"][0], per_mb["B"][0], per_mb["A"][1], per_mb["B"][1]), "", None,
                  figures=[("A ms/MB", per_mb["A"][0]), ("B ms/MB", per_mb["B"][0]),
                           ("A ms/MB, schedstat", per_mb["A"][1]),
                           ("B ms/MB, schedstat", per_mb["B"][1])])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    ap.add_argument("--samples", type=int, default=1000,
                    help="GPIO mirror samples per configuration, spread over the turns")
    ap.add_argument("--megabytes", type=int, default=16, help="size of each RS-232 transfer")
    ap.add_argument("--turns", type=int, default=8,
                    help="turns of both configurations, in alternating order")
    args = ap.parse_args()
    bench.prepare(args)
    tables = {c: report.Table(c) for c in (OFF, ON)}
    figures = {c: Figures() for c in (OFF, ON)}
    tables[OFF].note("machine: %s" % report.machine())
    tables[OFF].note("build: %s; A in server mode linked to B, the key the same on both"
                     % os.environ["TOLVANE_BUILD_DIR"])
    data = random.Random(1).randbytes(args.megabytes << 20)
    per_turn = max(1, args.samples // args.turns)
    with rig.Sandbox() as sb:
        pair = bench.Pair(sb)
        try:
            for n in range(args.turns):
                # off, on, then on, off: a drift of the machine's load weighs on both alike.
                order = (OFF, ON) if n % 2 == 0 else (ON, OFF)
                for config in order:
                    turn(pair, config, n, figures[config], per_turn, data, tables[config])
        finally:
            pair.stop()
            pair.close()
    for c in (OFF, ON):
        rows(tables[c], figures[c], len(data), args.turns)
        tables[c].print()
    print("\n" + report.side_by_side([tables[ON], tables[OFF]], [ON, OFF]), end="",
          flush=True)


if __name__ == "__main__":
    main()

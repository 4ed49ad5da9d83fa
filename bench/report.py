"""The benchmark's output: the printed table, the CDF plots (gnuplot) and small statistics."""

import os
import re
import subprocess


def quantile(values, q):
    """Nearest-rank quantile (q in 0..1) of a list of numbers."""
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(q * len(s) + 0.5)) - 1))]


def median(values):
    return quantile(values, 0.5)


def p99(values):
    return quantile(values, 0.99)


def machine():
    cpu = subprocess.run(["lscpu"], stdout=subprocess.PIPE, text=True).stdout
    model = re.search(r"Model name:\s*(.*)", cpu)
    count = re.search(r"^CPU\(s\):\s*(\d+)", cpu, re.M)
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    return "%s, %s CPUs, %.1f GB, Linux %s" % (
        model.group(1).strip() if model else "?", count.group(1) if count else "?",
        mem_kb / 2**20, os.uname().release)


class Table:
    """Rows of figure, value, target and verdict, plus notes, printed in the order added.
    A row may carry figures, (what, number) pairs that side_by_side() compares between
    the tables of two builds. name, when set, marks the rows printed as they come."""

    def __init__(self, name=""):
        self.name = name
        self._lines = []
        self.figures = {}   # label -> [(what, number)]

    def row(self, label, value, target="", ok=None, figures=None):
        verdict = "" if ok is None else ("ok" if ok else "MISSED")
        self._lines.append(("row", label, value, target, verdict))
        if figures:
            self.figures[label] = figures
        print("  %s%s: %s" % ("[%s] " % self.name if self.name else "", label, value), flush=True)

    def latency_row(self, label, ns, target="", ok=None):
        ms = [v / 1e6 for v in ns]
        self.row(label, "n=%-4d min %.3f  median %.3f  p99 %.3f  max %.3f ms"
                 % (len(ms), min(ms), median(ms), p99(ms), max(ms)), target, ok,
                 figures=[("median ms", median(ms)), ("p99 ms", p99(ms))])

    def note(self, text):
        self._lines.append(("note", text))

    def text(self):
        rows = [l for l in self._lines if l[0] == "row"]
        width = max((len(r[1]) for r in rows), default=10)
        out = []
        for line in self._lines:
            if line[0] == "note":
                out.append("# " + line[1])
            else:
                _, label, value, target, verdict = line
                tail = "  [%s%s]" % (target + ": " if target else "", verdict) if verdict else ""
                out.append("%-*s  %s%s" % (width, label, value, tail))
        return "\n".join(out) + "\n"

    def print(self):
        print("\n" + ("== %s\n" % self.name if self.name else "") + self.text(), end="",
              flush=True)

    def save(self, path):
        with open(path, "w") as f:
            f.write(self.text())


def side_by_side(tables, names):
    """The figures of two builds' tables, row by row, with the first build's figure divided
    by the second's (for a latency below 1 means the first is faster; for a throughput,
    above 1)."""
    first, second = tables
    lines = [("figure", names[0], names[1], "%s / %s" % tuple(names))]
    for label, figures in first.figures.items():
        theirs = dict(second.figures.get(label, []))
        for what, value in figures:
            other = theirs.get(what)
            ratio = "%.2f" % (value / other) if other else "-"
            lines.append(("%s: %s" % (label, what), "%.3f" % value,
                          "%.3f" % other if other is not None else "-", ratio))
    for label in second.figures:
        if label not in first.figures:
            for what, value in second.figures[label]:
                lines.append(("%s: %s" % (label, what), "-", "%.3f" % value, "-"))
    widths = [max(len(l[i]) for l in lines) for i in range(4)]
    return "".join("%-*s  %*s  %*s  %*s\n" % (widths[0], l[0], widths[1], l[1], widths[2], l[2],
                                                widths[3], l[3]) for l in lines)


class Plots:
    """Latency distributions as CDFs (log time axis), one PNG per group of figures. With
    prefix, of(name) gives the series of one build, their labels marked with its name."""

    TITLES = {
        "gpio": "GPIO mirror: input report on A's line to output command on B's",
        "serial": "RS-232 one-byte latency (tolvane pair, tolvane to link peer, ser2net)",
        "fanout": "Web fan-out: input report to the gpio message at the last client",
    }

    def __init__(self, out_dir, prefix=False):
        self.out_dir = out_dir
        self.prefix = prefix
        self._series = {}

    def add(self, group, label, ns):
        self._series.setdefault(group, []).append((label, sorted(v / 1e6 for v in ns)))

    def of(self, name):
        """The plots as the run of one build adds to them."""
        return _BuildPlots(self, name if self.prefix else None)

    def write(self):
        paths = []
        for group, series in self._series.items():
            paths.append(self._plot(group, series))
        return paths

    def _plot(self, group, series):
        data_files = []
        for i, (label, ms) in enumerate(series):
            path = os.path.join(self.out_dir, "%s-%d.dat" % (group, i))
            with open(path, "w") as f:
                for k, v in enumerate(ms):
                    f.write("%.6f %.6f\n" % (max(v, 1e-3), (k + 1) / len(ms)))
            data_files.append((path, label))
        png = os.path.join(self.out_dir, "latency-%s.png" % group)
        plot = ", ".join("'%s' using 1:2 with steps lw 2 title '%s'" % (p, l.replace("'", ""))
                         for p, l in data_files)
        script = ("set terminal pngcairo size 1100,750 font 'sans,10'\n"
                  "set output '%s'\nset title \"%s\"\nset logscale x\n"
                  "set xlabel 'latency (ms, log scale)'\nset ylabel 'fraction of samples'\n"
                  "set yrange [0:1.02]\nset grid\nset key outside below\n"
                  "set arrow from graph 0, first 0.99 to graph 1, first 0.99 nohead dt 2\n"
                  "plot %s\n" % (png, self.TITLES.get(group, group), plot))
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        return png


class _BuildPlots:
    def __init__(self, plots, name):
        self._plots, self._name = plots, name

    def add(self, group, label, ns):
        self._plots.add(group, "%s: %s" % (self._name, label) if self._name else label, ns)


def callgrind_functions(annotated):
    """{function: instructions} from callgrind_annotate's per-function listing."""
    out = {}
    for line in annotated.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(\S.*?)\s*$", line)
        if m and ":" in m.group(2) and "PROGRAM TOTALS" not in m.group(2):
            out[m.group(2)] = out.get(m.group(2), 0) + int(m.group(1).replace(",", ""))
    return out


def callgrind_library(entry):
    """The shared object of a callgrind_annotate entry ("[/usr/lib/.../libQt5Core.so.5]" at its
    end), or "tolvane" for the program's own code, which carries no such suffix."""
    m = re.search(r"\[([^\]]+)\]$", entry)
    return os.path.basename(m.group(1)).split(".so")[0] if m else "tolvane"


def callgrind_function(entry):
    """The function of a "file:function [object]" entry."""
    return re.sub(r"\s*\[[^\]]+\]$", "", entry.split(":", 1)[-1])


def program_functions(inclusive):
    """{function: instructions with what it calls} of the program's own functions, the
    frames every path runs through (main, the meta-object dispatch) left out. The same
    function can show under two file names (inlined copies): the larger count is kept, not
    a sum."""
    out = {}
    for k, v in inclusive.items():
        if callgrind_library(k) != "tolvane":
            continue
        name = callgrind_function(k)
        if re.search(r"^(main|\(below main\)|0x)|qt_static_metacall|qt_metacall", name):
            continue
        out[name] = max(v, out.get(name, 0))
    return out


def callgrind_costs(path):
    """({entry: self instructions}, {entry: instructions with what it calls}) of a callgrind
    profile, entries named "file:function [object]" as callgrind_annotate names them. Read
    here rather than through callgrind_annotate, which in a dump taken while the program runs
    charges the calls still on the stack (main, the event loop) as their own cost."""
    names = {"ob": {}, "fl": {}, "fn": {}}

    def name(kind, value):
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), "?")

    own, incl = {}, {}
    ob = fl = key = None
    in_call = False
    kinds = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
             "cfl": "fl", "fn": "fn", "cfn": "fn"}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line[0] == "#":
                continue
            if line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                incl[key] += cost
                if not in_call:
                    own[key] += cost
                in_call = False
                continue
            k, _, v = line.partition("=")
            if k == "calls":
                in_call = True
            elif k in kinds:
                value = name(kinds[k], v)
                if k == "ob":
                    ob = value
                elif k == "fl":
                    fl = value
                elif k == "fn":
                    key = "%s:%s [%s]" % (fl, value, ob)
                    own.setdefault(key, 0)
                    incl.setdefault(key, 0)
    return own, incl

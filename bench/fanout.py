"""A reference for the web fan-out figure: the same message to the same number of WebSocket
clients, written by a minimal C sender (fanout_reference.c) instead of tolvane, and received
and timed by the same WebFleet. What the reference takes is what the clients and the kernel
take on this machine; what tolvane takes beyond it is tolvane's own.

    binary = fanout.build_reference(out_dir)
    template = fanout.gpio_text(pair.a)            # a real "gpio" message of the unit
    fanout.measure_reference_fanout(pair.a, 1000, 200, template, table, plots)

With kernel_stamps=True (passed on to WebFleet) the arrivals are the kernel's, so the figure
leaves out the Python clients' own time as well.
"""

import os
import random
import re
import subprocess
import sys
import time

import probes
import report
import rig
import webfleet

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "fanout_reference.c")
GPI_LIST = re.compile(rb'("gpi"\s*:\s*\[)([^\]]*)(\])')


def build_reference(out_dir):
    """The reference sender compiled into out_dir (again only when the source is newer);
    returns its path. Raises RuntimeError with the compiler's output when it fails; its
    warnings go to standard error."""
    os.makedirs(out_dir, exist_ok=True)
    binary = os.path.join(out_dir, "fanout_reference")
    if os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(SOURCE):
        return binary
    partial = binary + ".part"
    r = subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", partial, SOURCE, "-lcrypto"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RuntimeError("fanout_reference.c did not build:\n" + r.stdout)
    if r.stdout.strip():
        print(r.stdout, end="", file=sys.stderr, flush=True)
    os.replace(partial, binary)
    return binary


def gpio_text(unit, port=8080, timeout=5.0):
    """The "gpio" message a new web client of the unit gets, as sent (str)."""
    web = rig.WebClient.connect(unit, port)
    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = web.recv_message(max(0.0, deadline - time.monotonic()))
            if text is None:
                break
            if '"gpio"' in text:
                return text
    finally:
        web.close()
    raise RuntimeError("the unit sent no gpio message")


def with_states(template, states):
    """template (a "gpio" message) with its input list replaced by states, every byte outside
    the digits kept, so the frame is as long as the unit's; line breaks become spaces, as the
    reference takes one message a line. Returns (bytes to send, text the fleet waits for)."""
    raw = template.encode() if isinstance(template, str) else bytes(template)
    m = GPI_LIST.search(raw)
    if m is None:
        raise ValueError("no gpi list in the template")
    digits = re.findall(rb"\d+", m.group(2))
    if len(digits) != len(states) or any(len(d) != 1 for d in digits):
        raise ValueError("the template's gpi list is not %d single digits" % len(states))
    values = iter(states)
    listed = re.sub(rb"\d", lambda _: b"%d" % next(values), m.group(2))
    text = raw[:m.start(2)] + listed + raw[m.end(2):]
    wanted = b'"gpi":[' + b",".join(b"%d" % v for v in states) + b"]"
    return text.replace(b"\r", b" ").replace(b"\n", b" "), wanted


class ReferenceSender:
    """The reference sender running in a unit's network namespace, listening on port.
    close() stops it (also when the start fails); usable as a context manager."""

    def __init__(self, unit, binary, port=8090, timeout=5.0):
        self.proc = unit.spawn([binary, str(port)], stdin=True)
        self._lines = 0
        self.last_loop_ns = None   # the last send's loop, first send() to the end of the last
        self.last_count = None     # clients the last send reached
        try:
            if not rig.wait_until(lambda: unit.listening(port) or not self.proc.alive(),
                                  timeout) or not self.proc.alive():
                raise RuntimeError("the reference sender did not listen on %d:\n%s"
                                   % (port, self.proc.stderr_text()))
        except BaseException:
            self.close()
            raise

    def pid(self):
        return self.proc.program_pid("fanout_referenc")   # comm keeps 15 characters

    def send(self, text, timeout=10.0):
        """Sends text (one line) to every client; returns the CLOCK_MONOTONIC ns taken right
        before the first send()."""
        data = text.encode() if isinstance(text, str) else bytes(text)
        if b"\n" in data:
            raise ValueError("the reference sends one line a message")
        self.proc.write_stdin(data + b"\n")
        deadline = time.monotonic() + timeout
        while True:
            lines = self.proc.stdout_text().split("\n")[:-1]   # whole lines only
            if len(lines) > self._lines:
                break
            if time.monotonic() > deadline or not self.proc.alive():
                raise RuntimeError("the reference sender did not report its send:\n"
                                   + self.proc.stderr_text())
            time.sleep(0.001)
        _, count, t0, t1 = lines[self._lines].split()
        self._lines += 1
        self.last_count, self.last_loop_ns = int(count), int(t1) - int(t0)
        return int(t0)

    def close(self):
        self.proc.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def reference_samples(sender, fleet, samples, template_text, loops=None):
    """Like bench.py's fanout_samples, the message written by the reference: fresh input
    states each time in a copy of template_text. Returns (first client, last client) lists
    of ns from the reference's t0; loops, when a list, gets each send loop's length."""
    first, last, previous = [], [], None
    for _ in range(samples):
        states = previous
        while states == previous:
            states = probes.states_for(random.randrange(255))
        text, wanted = with_states(template_text, states)
        fleet.expect(wanted)
        t0 = sender.send(text)
        t_first, t_last = fleet.wait_all()
        first.append(t_first - t0)
        last.append(t_last - t0)
        if loops is not None:
            loops.append(sender.last_loop_ns)
        previous = states
        time.sleep(random.uniform(0.005, 0.015))
    return first, last


def measure_reference_fanout(unit, clients, samples, template_text, table, plots, port=8090,
                             out_dir=None, **fleet_options):
    """The reference fan-out figure: the reference sender in the unit's namespace on port,
    clients WebFleet clients on it (fleet_options go to WebFleet). Adds a table row, a
    note and a plot series; returns the last clients' times (ns)."""
    binary = build_reference(out_dir or os.path.join(rig.build_dir(), "bench"))
    with ReferenceSender(unit, binary, port) as sender:
        fleet = webfleet.WebFleet(unit, clients, port, **fleet_options)
        try:
            time.sleep(1)
            pid = sender.pid()
            cpu0, ref0 = fleet.cpu_seconds(), rig.cpu_sample(pid)["cpu_ns"]
            loops = []
            first, last = reference_samples(sender, fleet, samples, template_text, loops)
            client_cpu = (fleet.cpu_seconds() - cpu0) / samples
            ref_cpu = (rig.cpu_sample(pid)["cpu_ns"] - ref0) / samples
        finally:
            fleet.close()
    if sender.last_count != clients:
        raise RuntimeError("the reference reached %s of %d clients" % (sender.last_count, clients))
    stamps = ", kernel stamps" if fleet_options.get("kernel_stamps") else ""
    label = "web fan-out reference sender, %d clients (last one%s)" % (clients, stamps)
    table.latency_row(label, last)
    table.note("reference, %d clients%s: first client median %.3f ms; the clients' own "
               "process used %.2f ms of CPU a sample; the sender's loop of %d send() calls "
               "median %.3f ms, its CPU %.2f ms a sample"
               % (clients, stamps,
                  report.median(first) / 1e6, client_cpu * 1e3, clients,
                  report.median(loops) / 1e6, ref_cpu / 1e6))
    plots.add("fanout", "reference %d clients%s" % (clients, stamps), last)
    return last

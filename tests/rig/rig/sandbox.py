"""Simulated units and what joins them: network namespaces, veth links, a unit's folders and
hardware, and the Sandbox that owns and removes all of it."""

import ctypes
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import time

from . import tree
from .mcu import McuLine
from .processes import Proc, pid_alive, program_env, sh, wait_until
from .terminal import Pty
from .wire import LINK_HANDSHAKE, PANEL_HANDSHAKE, recv_exactly

WORK_ROOT = "/var/tmp/tolvane-rig"
_counter = itertools.count()

# Two paired units: "a" in server mode, "b" in client mode with a as its destination.
PAIR_A_ADDR, PAIR_B_ADDR = "10.77.0.1", "10.77.0.2"


def write_pair_configs(a, b, extra_a="", extra_b=""):
    """Writes config.conf of a pair's units, with extra lines for each."""
    a.write_config("[General]\nsystem_mode=1\n" + extra_a)
    b.write_config("[General]\nsystem_mode=0\ndst_ip=%s\n%s" % (PAIR_A_ADDR, extra_b))


def pair_linked(a, b, timeout=10):
    """True once both units' LINK LEDs are on, False when timeout seconds pass first."""
    return wait_until(lambda: a.led("LINK") == "1\n" and b.led("LINK") == "1\n", timeout)


# --- namespaces

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


class Unit:
    """One simulated unit: a network namespace and the folders its programs see."""

    def __init__(self, sandbox, name):
        self.sandbox = sandbox
        self.name = name
        self.netns = "tvrig%d-%d-%s" % (os.getpid(), next(_counter), name)
        self.dir = os.path.join(sandbox.dir, name)
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")
        self.leds = os.path.join(self.dir, "leds")
        self.logs = os.path.join(self.dir, "logs")
        for d in (self.home + "/.config", self.tmp, self.leds + "/LINK", self.logs,
                  self.dir + "/dev", self.dir + "/sysclass"):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.tmp, 0o1777)
        open(self.leds + "/LINK/brightness", "w").close()
        self._overlays = []
        self._ptys = {}
        for dev in ("ttyS3", "ttyS2"):
            p = Pty()
            self._ptys[dev] = p
            with open(os.path.join(self.dir, dev + ".path"), "w") as f:
                f.write(p.slave)
        fifo = os.path.join(self.dir, "watchdog")
        os.mkfifo(fifo)
        # Held open for reading so a writer's open never blocks.
        self._watchdog_fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        sh("ip", "netns", "add", self.netns)
        sh("ip", "-n", self.netns, "link", "set", "lo", "up")

    # hardware seen by the programs
    def pty(self, dev):
        return self._ptys[dev]

    def watchdog_read(self):
        out = bytearray()
        while True:
            try:
                chunk = os.read(self._watchdog_fd, 4096)
            except BlockingIOError:
                break
            if not chunk:
                break
            out += chunk
        return bytes(out)

    def led(self, name="LINK"):
        with open(os.path.join(self.leds, name, "brightness")) as f:
            return f.read()

    @property
    def config_path(self):
        return os.path.join(self.home, ".config", "config.conf")

    def write_config(self, text):
        with open(self.config_path, "w") as f:
            f.write(text)

    def overlay(self, path):
        """Makes path an overlay for programs started from now on; returns the upper layer."""
        key = path.replace("/", "_")
        upper = os.path.join(self.dir, "ovl", key, "upper")
        os.makedirs(upper, exist_ok=True)
        os.makedirs(os.path.join(self.dir, "ovl", key, "work"), exist_ok=True)
        if path not in self._overlays:
            self._overlays.append(path)
        return upper

    # running programs
    def _env(self, env):
        e = program_env({"HOME": self.home, "XDG_CONFIG_HOME": self.home + "/.config",
                         "XDG_RUNTIME_DIR": "/tmp", "TMPDIR": "/tmp"})
        if env:
            e.update(env)
        return e

    def _enter_argv(self, argv):
        keep = tree.kept_tmp_folders()
        return (["ip", "netns", "exec", self.netns, "unshare", "-m", "--propagation", "private",
                 "/bin/sh", os.path.join(tree.RIG_DIR, "enter.sh"), self.dir, ":".join(keep),
                 ":".join(self._overlays), "--"] + list(argv))

    def start(self, argv, env=None, stdin=False):
        """Starts a program inside the unit (network and mount namespace); returns a Proc."""
        return self.sandbox._track(Proc(self._enter_argv(argv), self.logs, stdin=stdin,
                                        env=self._env(env)))

    def run(self, argv, env=None, timeout=30, input=None):
        """Runs a program inside the unit to its end; returns a CompletedProcess (text)."""
        return subprocess.run(self._enter_argv(argv), env=self._env(env), timeout=timeout,
                              input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)

    def spawn(self, argv, env=None, stdin=False, **kw):
        """Starts a helper process in the unit's network namespace only (host file system)."""
        return self.sandbox._track(Proc(["nsenter", "--net=/run/netns/" + self.netns] + list(argv),
                                        self.logs, stdin=stdin, env=program_env(env), **kw))

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
        """A socket that belongs to the unit's network namespace."""
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + self.netns, os.O_RDONLY)
        try:
            _setns(target)
            try:
                return socket.socket(family, type, proto)
            finally:
                _setns(own)
        finally:
            os.close(own)
            os.close(target)

    def connect_tcp(self, port, host="127.0.0.1", timeout=5.0):
        """A TCP connection from inside the unit; retries while the port is not yet open."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(2.0)
            try:
                s.connect((host, port))
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def ip(self, *args):
        """Runs the ip command in the unit's network namespace, e.g. ip("route", "add", ...)."""
        return sh("ip", "-n", self.netns, *args).stdout

    def listening(self, port):
        """True when a TCP socket of the unit listens on the port."""
        r = sh("ip", "netns", "exec", self.netns, "ss", "-Hltn", "sport", "=", ":%d" % port,
                check=False)
        return bool(r.stdout.strip())

    def start_tolvane(self, *args, ports=(8080, 10014)):
        """Starts tolvane and waits until it listens on the web port and on the last of its
        five control-panel ports (a unit where 8080 is taken passes ports=(10014,))."""
        p = self.start(tree.command("tolvane", *args))
        if not wait_until(lambda: all(self.listening(n) for n in ports) or not p.alive(), 20) \
                or not p.alive():
            raise AssertionError("tolvane did not start:\n" + p.stderr_text())
        return p

    def open_panel(self, port, timeout=5.0):
        """A control panel that is greeted on the port, answers the handshake and gets its five
        LED frames; returns the socket. Raises when the unit does not greet within timeout."""
        sock = self._greeted(port, "127.0.0.1", timeout, PANEL_HANDSHAKE, "panel")
        try:
            if len(recv_exactly(sock, 55)) != 55:
                raise ConnectionError("panel port %d sent no LED frames" % port)
            return sock
        except BaseException:
            sock.close()
            raise

    def open_link(self, port=11010, host="127.0.0.1", timeout=5.0):
        """A link client (as a client-mode peer would be) from inside this unit to a server
        unit's port at host: greeted, handshake answered; returns the socket. Raises when the
        server does not greet within timeout."""
        return self._greeted(port, host, timeout, LINK_HANDSHAKE, "link")

    def _greeted(self, port, host, timeout, handshake, what):
        sock = self.connect_tcp(port, host=host, timeout=timeout)
        try:
            sock.settimeout(timeout)
            if recv_exactly(sock, 8) != handshake:
                raise ConnectionError("%s port %d did not greet" % (what, port))
            sock.sendall(handshake)
            return sock
        except BaseException:
            sock.close()
            raise

    def pids(self):
        r = sh("ip", "netns", "pids", self.netns, check=False)
        return [int(p) for p in r.stdout.split()]

    def _close(self):
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        sh("ip", "netns", "del", self.netns, check=False)
        for p in self._ptys.values():
            p.close()
        os.close(self._watchdog_fd)


def sweep_stale():
    """Removes what sandboxes of test processes that died without close() left behind
    (a test killed on its time-out): their namespaces, processes and folders."""
    for line in sh("ip", "netns", "list", check=False).stdout.splitlines():
        ns = line.split()[0] if line.split() else ""
        m = re.match(r"tvrig(\d+)-", ns)
        if not m or pid_alive(int(m.group(1))):
            continue
        for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        sh("ip", "netns", "del", ns, check=False)
    if os.path.isdir(WORK_ROOT):
        for name in os.listdir(WORK_ROOT):
            m = re.match(r"(\d+)-", name)
            if m and not pid_alive(int(m.group(1))):
                path = os.path.join(WORK_ROOT, name)
                sh("umount", "--lazy", path, check=False)
                shutil.rmtree(path, ignore_errors=True)


class Sandbox:
    """Owns units, links and processes of one test; close() removes all of them."""

    def __init__(self):
        sweep_stale()
        os.makedirs(WORK_ROOT, exist_ok=True)
        self.dir = os.path.join(WORK_ROOT, "%d-%d" % (os.getpid(), next(_counter)))
        os.makedirs(self.dir)
        # Everything a unit sees of the test (LEDs, /tmp, overlay layers) lies on a tmpfs.
        self._tmpfs = sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tolvane-rig", self.dir,
                          check=False).returncode == 0
        self.logs = os.path.join(self.dir, "logs")
        os.makedirs(self.logs)
        self._units = []
        self._procs = []
        self._lines = []
        self._extra_netns = []
        self._host_links = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _track(self, proc):
        self._procs.append(proc)
        return proc

    def unit(self, name="a"):
        u = Unit(self, name)
        self._units.append(u)
        return u

    def pair(self, extra_a="", extra_b=""):
        """Units "a" and "b" joined by a veth at PAIR_A_ADDR and PAIR_B_ADDR, their configs
        written (write_pair_configs); the controllers and the programs are the caller's."""
        a, b = self.unit("a"), self.unit("b")
        self.link(a, b, PAIR_A_ADDR + "/24", PAIR_B_ADDR + "/24")
        write_pair_configs(a, b, extra_a, extra_b)
        return a, b

    def mcu_line(self, unit, ack=True):
        """rig.McuLine on the unit's /dev/ttyS3, stopped by close()."""
        line = McuLine(unit.pty("ttyS3"), ack)
        self._lines.append(line)
        return line

    def spawn(self, argv, env=None, stdin=False, **kw):
        """A helper process (e.g. a simulator) on the host."""
        return self._track(Proc(list(argv), self.logs, stdin=stdin, env=program_env(env), **kw))

    def _veth(self, ns_a, name_a, ns_b, name_b):
        n = next(_counter)
        tmp_a, tmp_b = "rv%da%d" % (os.getpid() % 10000, n), "rv%db%d" % (os.getpid() % 10000, n)
        sh("ip", "link", "add", tmp_a, "netns", ns_a, "type", "veth", "peer", "name", tmp_b,
            "netns", ns_b)
        sh("ip", "-n", ns_a, "link", "set", tmp_a, "name", name_a)
        sh("ip", "-n", ns_b, "link", "set", tmp_b, "name", name_b)

    @staticmethod
    def _address(unit, ifname, addr, mac):
        if mac:
            sh("ip", "-n", unit.netns, "link", "set", ifname, "address", mac)
        if addr:
            sh("ip", "-n", unit.netns, "addr", "add", addr, "dev", ifname)
        sh("ip", "-n", unit.netns, "link", "set", ifname, "up")

    def link(self, a, b, addr_a=None, addr_b=None, ifname="eth0", mac_a=None, mac_b=None):
        """A veth pair between two units, named ifname on both sides."""
        self._veth(a.netns, ifname, b.netns, ifname)
        self._address(a, ifname, addr_a, mac_a)
        self._address(b, ifname, addr_b, mac_b)

    def host_link(self, unit, host_addr, unit_addr, ifname="host0"):
        """A veth pair from this machine into the unit (ifname inside), so programs here,
        a browser say, reach the unit at unit_addr. Returns the host-side interface name; it
        is deleted on close."""
        host_if = "tvh%d-%d" % (os.getpid() % 100000, next(_counter))
        tmp = "rv%dh%d" % (os.getpid() % 10000, next(_counter))
        sh("ip", "link", "add", host_if, "type", "veth", "peer", "name", tmp, "netns", unit.netns)
        sh("ip", "-n", unit.netns, "link", "set", tmp, "name", ifname)
        sh("ip", "addr", "add", host_addr, "dev", host_if)
        sh("ip", "link", "set", host_if, "up")
        self._host_links.append(host_if)
        self._address(unit, ifname, unit_addr, None)
        return host_if

    def lan(self, units, addrs, macs=None, ifname="eth0"):
        """Units on one Ethernet segment: a bridge in a namespace of its own."""
        br = "tvrig%d-%d-lan" % (os.getpid(), next(_counter))
        sh("ip", "netns", "add", br)
        self._extra_netns.append(br)
        sh("ip", "-n", br, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", br, "link", "set", "br0", "up")
        for i, u in enumerate(units):
            port = "p%d" % i
            self._veth(u.netns, ifname, br, port)
            sh("ip", "-n", br, "link", "set", port, "master", "br0")
            sh("ip", "-n", br, "link", "set", port, "up")
            self._address(u, ifname, addrs[i] if addrs else None, macs[i] if macs else None)

    def close(self):
        for line in self._lines:
            line.close()
        for p in reversed(self._procs):
            p.stop()
        # The kernel would take a veth's host end away with the unit's namespace, but only
        # some time after the namespace is deleted.
        for link in self._host_links:
            sh("ip", "link", "del", link, check=False)
        for u in self._units:
            u._close()
        for ns in self._extra_netns:
            sh("ip", "netns", "del", ns, check=False)
        if self._tmpfs:
            sh("umount", "--lazy", self.dir, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)

"""Processes the rig starts, their output, and what /proc tells of a running one."""

import itertools
import os
import signal
import subprocess
import time

PROGRAM_ENV = {
    "QT_MESSAGE_PATTERN": "%{file}:%{line} %{function}: %{message}",
    "QT_FORCE_STDERR_LOGGING": "1",
    "ASAN_OPTIONS": "detect_leaks=1",
}
_counter = itertools.count()


def program_env(extra=None, base=None):
    """The environment of a started program: base (this one's by default), PROGRAM_ENV, extra."""
    e = dict(os.environ if base is None else base)
    e.update(PROGRAM_ENV)
    if extra:
        e.update(extra)
    return e


def sh(*argv, check=True):
    """Runs a command of this machine (ip, mount, ...); returns the CompletedProcess (text)."""
    return subprocess.run(argv, check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def wait_until(check, timeout=5.0):
    """True as soon as check() is, False when timeout seconds pass first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return bool(check())


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


# --- a running process seen from /proc

def proc_status(pid):
    """The fields of /proc/<pid>/status, each as its first word ("VmRSS" -> "1234")."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return fields


def rss_kb(pid):
    """Resident memory of a process in KiB (VmRSS), and its peak (VmHWM)."""
    fields = proc_status(pid)
    return int(fields["VmRSS"]), int(fields["VmHWM"])


def cpu_sample(pid):
    """CPU ticks (utime + stime), on-CPU nanoseconds, RSS in kB and context switches."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open("/proc/%d/schedstat" % pid) as f:
        cpu_ns = int(f.read().split()[0])
    status = proc_status(pid)
    return {"ticks": int(fields[11]) + int(fields[12]), "utime": int(fields[11]),
            "stime": int(fields[12]), "cpu_ns": cpu_ns, "rss_kb": int(status["VmRSS"]),
            "switches": int(status["voluntary_ctxt_switches"])
            + int(status["nonvoluntary_ctxt_switches"])}


def comm_of(pid):
    """The process's command name, or None once it is gone."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


class Proc:
    """A process started by the rig; its output goes to files that the test reads. Its
    standard input is a pipe the test writes (stdin=True), /dev/null (False) or the given
    file descriptor (e.g. a pseudo-terminal slave, to play a person at a terminal)."""

    def __init__(self, argv, out_dir, stdin=False, **popen_kw):
        n = next(_counter)
        base = os.path.basename(argv[0]) if argv else "proc"
        self.stdout_path = os.path.join(out_dir, "%s.%d.out" % (base, n))
        self.stderr_path = os.path.join(out_dir, "%s.%d.err" % (base, n))
        if stdin is True:
            source = subprocess.PIPE
        elif stdin is False or stdin is None:
            source = subprocess.DEVNULL
        else:
            source = stdin
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.popen = subprocess.Popen(
                argv, stdout=out, stderr=err, stdin=source,
                start_new_session=True, **popen_kw)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def program_pid(self, comm, timeout=10.0):
        """The PID once the process has become the named program (a unit's program is reached
        through ip, unshare and sh, each exec'ing the next), or None if it has not in time."""
        if wait_until(lambda: (comm_of(self.pid) or "").startswith(comm) or not self.alive(),
                      timeout) and self.alive():
            return self.pid
        return None

    def write_stdin(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.popen.stdin.write(data)
        self.popen.stdin.flush()

    def stdout_text(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, pattern, timeout=5.0, stream="stderr"):
        """True once the text (or compiled regex) shows in the stream."""
        read = self.stderr_text if stream == "stderr" else self.stdout_text
        return wait_until(lambda: bool(pattern.search(read()) if hasattr(pattern, "search")
                                       else pattern in read()), timeout)

    def signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def sigint(self):
        self.signal(signal.SIGINT)

    def wait(self, timeout=10.0):
        return self.popen.wait(timeout)

    def stop(self):
        if self.alive():
            self.signal(signal.SIGTERM)
            try:
                self.popen.wait(2)
            except subprocess.TimeoutExpired:
                self.signal(signal.SIGKILL)
        try:
            self.popen.wait(5)
        except subprocess.TimeoutExpired:
            pass
        if self.popen.stdin:
            try:
                self.popen.stdin.close()
            except OSError:
                pass

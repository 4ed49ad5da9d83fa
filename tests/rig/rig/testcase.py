"""The set-up most whole-program tests share."""

import unittest

from .sandbox import Sandbox
from .webclient import WebClient


class SandboxTestCase(unittest.TestCase):
    """A test that builds its own units in self.sb and starts programs with self.start(),
    each of which must end the test without a sanitizer report."""

    def setUp(self):
        self.sb = Sandbox()
        self.addCleanup(self.sb.close)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            self.assertNotRegex(p.stderr_text(), "runtime error|AddressSanitizer")

    def start(self, unit):
        """tolvane in the unit, once it listens."""
        p = unit.start_tolvane()
        self.procs.append(p)
        return p


class UnitTestCase(unittest.TestCase):
    """A test on one unit "a" in a sandbox of its own: self.sb, self.unit and, unless
    controller is False, self.line, the rig's I/O controller on its /dev/ttyS3. A subclass
    sets config for the unit's config.conf and starts_tolvane to have tolvane started
    (self.tolvane) before each test."""

    config = None
    controller = True
    starts_tolvane = False

    def setUp(self):
        self.sb = Sandbox()
        self.addCleanup(self.sb.close)
        self.unit = self.sb.unit("a")
        if self.config:
            self.unit.write_config(self.config)
        self.line = self.sb.mcu_line(self.unit) if self.controller else None
        if self.starts_tolvane:
            self.tolvane = self.unit.start_tolvane()

    def web(self):
        """A web client of the unit that has read what the unit greets it with; closed when
        the test ends."""
        c = WebClient.connect(self.unit)
        self.addCleanup(c.close)
        c.recv_all()
        return c

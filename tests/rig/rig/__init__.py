"""Whole-program test rig: runs the real programs of the tree on simulated hardware.

Each unit is a network namespace plus, for every program started in it, a private mount
namespace that lays pseudo-terminals over /dev/ttyS3 and /dev/ttyS2, a FIFO over
/dev/watchdog, plain files under /sys/class/leds and the unit's own folder over /tmp
(enter.sh). Everything a Sandbox starts or creates is stopped and removed by close().
See README.md beside this package; `import rig` gives the whole API, the modules below are
how it is kept apart.
"""

from .tree import (SOURCE_DIR, binary, build_dir, command, memory_growth_kb, readme_blocks, sanitized,
                   source_tree, tool_path)
from .processes import (PROGRAM_ENV, Proc, cpu_sample, proc_status, program_env, rss_kb, sh,
                        wait_until)
from .wire import (LINK_HANDSHAKE, LINK_KEEPALIVE, PANEL_HANDSHAKE, decode_frames_7391,
                   encode_7391, link_serial_data, output_command, panel_frame, recv_exactly,
                   recv_until_closed)
from .terminal import Pty
from .mcu import ControllerEnd, McuLine, write_or_drop
from .webclient import WebClient, cut_frame
from .snmp import SnmpRelay
from .sandbox import (PAIR_A_ADDR, PAIR_B_ADDR, WORK_ROOT, Sandbox, Unit, pair_linked,
                      sweep_stale, write_pair_configs)
from .testcase import SandboxTestCase, UnitTestCase

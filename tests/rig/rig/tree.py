"""The source tree and the build tree under test: where the programs are and how to run them."""

import os
import shlex

RIG_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(os.path.dirname(RIG_DIR))

_binaries = {}   # build folder -> {program name: path}


def build_dir():
    return os.environ.get("TOLVANE_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))


def sanitized():
    """Whether the build tree is built with the sanitizers (whose allocator keeps freed
    memory in quarantine, so resident memory says little there)."""
    try:
        with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
            return any(l.strip().upper() in ("TOLVANE_SANITIZE:BOOL=ON", "TOLVANE_SANITIZE:BOOL=1")
                       for l in f)
    except OSError:
        return False


def memory_growth_kb(kb):
    """What a test lets resident memory grow after a flood: kb, without a bound in a sanitizer
    build, where freed memory stays in quarantine (up to 256 MB) instead of going back."""
    return float("inf") if sanitized() else kb


def binary(name):
    """Absolute path of a program or tool built in the build tree (TOLVANE_BUILD_DIR as it
    is at the call, so that one run can switch between two builds)."""
    found = _binaries.get(build_dir())
    if found is None:
        found = _binaries[build_dir()] = {}
        for root, dirs, files in os.walk(build_dir()):
            dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "Testing")]
            for f in files:
                path = os.path.join(root, f)
                if os.access(path, os.X_OK) and f not in found:
                    found[f] = path
    if name not in found:
        raise FileNotFoundError("not built: " + name)
    return found[name]


def command(name, *args):
    """argv that runs a built program with args: directly, or in a cross-build through the
    emulator that TOLVANE_EMULATOR names (e.g. "qemu-arm -L /path/to/sysroot")."""
    return shlex.split(os.environ.get("TOLVANE_EMULATOR", "")) + [binary(name)] + list(args)


def kept_tmp_folders():
    """The folders right under /tmp that hold the build or the source tree: a unit's programs
    get a /tmp of their own, and these must stay reachable in it."""
    return sorted({"/tmp/" + p[len("/tmp/"):].split("/")[0]
                   for p in (build_dir(), SOURCE_DIR) if p.startswith("/tmp/")})


def readme_blocks(readme, lang):
    """The fenced blocks marked ```lang of a document of the tree (path from the top), in
    order. Tests run the commands and configuration of the tools' READMEs from here, so that
    the documents cannot drift from the programs."""
    blocks, current = [], None
    with open(os.path.join(SOURCE_DIR, readme)) as f:
        for line in f:
            fence = line.strip()
            if current is None and fence == "```" + lang:
                current = []
            elif current is not None and fence == "```":
                blocks.append("".join(current))
                current = None
            elif current is not None:
                current.append(line)
    return blocks


def tool_path(*names):
    """A PATH under which the named programs of the build tree run by their bare names, as the
    READMEs write them."""
    dirs = []
    for name in names:
        d = os.path.dirname(binary(name))
        if d not in dirs:
            dirs.append(d)
    return ":".join(dirs + [os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")])


def source_tree(folder):
    """folder/tree: the top of the source tree with the build under test as build/, where the
    READMEs' commands are run from. Returns its path."""
    tree = os.path.join(folder, "tree")
    os.makedirs(tree)
    for name in os.listdir(SOURCE_DIR):
        if not name.startswith(("build", ".")):
            os.symlink(os.path.join(SOURCE_DIR, name), os.path.join(tree, name))
    os.symlink(build_dir(), os.path.join(tree, "build"))
    return tree

"""What the tests of tools/pizza-timeline share: the tool as a child,
their own look at /proc, the files the tool writes, and the runner.

Each NAME_test.py in this folder runs as

    NAME_test.py --list
    NAME_test.py TOOL BINDIR [CLASS...]

--list names the file's test classes, one a line, for CTest. Without a
class, all of them run; with TIMELINE_ONLY set to a test's name, only
it. Exits 77 (skipped) when what a class needs is missing: matplotlib,
unless the class says it needs only the standard library (stdlib_only),
as the reader's and pairing's do. Those are
listed with the word "stdlib", and CTest runs them without any site
packages, so that they stay so.
"""

import ctypes
import importlib.util
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
MAN_PAGE = os.path.join(HERE, "..", "..", "man", "pizza-timeline.1")
SKIPPED = 77
PR_SET_CHILD_SUBREAPER = 36
TOOL = BINDIR = ""


# The other user a test plays, an attacker or an ordinary caller: its
# files are made, or its commands run, under this uid.
OTHER = 65534


def as_other(test, folder=None):
    """A prefix that runs a command as OTHER, with a matplotlib cache of
    its own in folder; skips the test, saying why, where that cannot be."""
    if os.geteuid() != 0:
        test.skipTest("playing another user needs root")
    if shutil.which("setpriv") is None:
        test.skipTest("setpriv (util-linux) is not installed")
    env = ()
    if folder is not None:
        cache = os.path.join(folder, ".cache-of-other")
        os.makedirs(cache, 0o700, exist_ok=True)
        os.chown(cache, OTHER, OTHER)
        env = ("env", f"MPLCONFIGDIR={cache}")
    return ("setpriv", f"--reuid={OTHER}", f"--regid={OTHER}", "--clear-groups", "--", *env)


def fixture(name):
    return os.path.join(FIXTURES, name)


def traces():
    """The names of the fixtures that are traces of good runs, strace's
    and the kernel recorder's (.ktrace); those of failed runs are in
    fixtures/failed."""
    return sorted(name for name in os.listdir(FIXTURES) if name.endswith((".strace", ".ktrace")))


KERNEL_WHY: list[str | None] = []


def kernel_cannot_record():
    """Why the tool's kernel recorder cannot be had here, or None."""
    if not KERNEL_WHY:
        load_package()
        from pizza_timeline.kernel_recorder import KernelRecord

        record, why = KernelRecord.start()
        if record is not None:
            if not record.sees_calls():
                why = "the kernel traces none of our system calls"
            record.close()
        KERNEL_WHY.append(why)
    return KERNEL_WHY[0]


def kernel_recorded(trace):
    """Whether a kept trace is the kernel recorder's."""
    with open(trace, "rb") as f:
        return f.read(24) == b"#pizza-timeline krecord "


def built(program):
    """The path of one of the build's programs."""
    return os.path.join(BINDIR, program)


def load_package():
    sys.path.insert(0, os.path.dirname(os.path.realpath(TOOL)))
    import pizza_timeline.trace
    import pizza_timeline.events

    return pizza_timeline


# The tests walk /proc on their own, apart from the tool's walker on
# purpose: a fault in the tool's walk must not hide itself from the tests.
# As bytes: any process on the machine may have any name.


def stat_fields(pid):
    """The fields of pid's stat after its name, from its state on; None
    once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(b")") + 2 :].split()


def table():
    """pid: (ppid, state) of every process, zombies too."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(entry)
            if fields:
                found[int(entry)] = (int(fields[1]), fields[0].decode("ascii", "replace"))
    return found


def below(top, zombies=False):
    """Every live process below top; or every zombie."""
    procs, found, todo = table(), [], [top]
    while todo:
        parent = todo.pop()
        for pid, (ppid, state) in procs.items():
            if ppid == parent:
                if (state == "Z") == zombies:
                    found.append(pid)
                todo.append(pid)
    return found


def ours():
    """Every live process below this one: as their subreaper, the orphans too."""
    return below(os.getpid())


def our_zombies():
    """Processes below this one that ended and that nobody reaped."""
    return below(os.getpid(), zombies=True)


def command_name(pid):
    """The name of pid's program, or "" once it is gone."""
    try:
        with open(f"/proc/{pid}/comm", "rb") as f:
            return f.read().strip().decode("utf-8", "replace")
    except OSError:
        return ""


def alive(pid):
    """Whether pid runs, not a zombie; it may vanish while its stat is read."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] != b"Z"


def end_everything():
    """Kills and reaps whatever the tests started, whatever happened to it."""
    for _ in range(50):
        left = ours()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break
        if not left:
            return
        time.sleep(0.05)


def wait_until(what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = what()
        if found:
            return found
        time.sleep(0.02)
    raise AssertionError(f"waited {seconds} s in vain")


class Tool:
    """The tool started in a session of its own, as a child of this
    subreaper: whatever happens, the test ends it and all it started."""

    def __init__(self, test, *args, cwd=None, prefix=(), env=None, tool=None):
        # Files, not pipes: what the tool leaves running cannot hold them open.
        self.outputs = [
            tempfile.TemporaryFile("w+", errors="replace"),
            tempfile.TemporaryFile("w+", errors="replace"),
        ]
        self.process = subprocess.Popen(
            [*prefix, sys.executable, tool or TOOL, *args],
            stdin=subprocess.DEVNULL,
            stdout=self.outputs[0],
            stderr=self.outputs[1],
            text=True,
            cwd=cwd,
            env=env,
            start_new_session=True,
        )
        test.addCleanup(end_everything)
        for f in self.outputs:
            test.addCleanup(f.close)

    def wait(self, timeout=120):
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            end_everything()
            self.process.wait()
            raise AssertionError(f"the tool did not end in {timeout} s")
        self.out, self.err = (f.seek(0) and "" or f.read() for f in self.outputs)
        # What it said that does not depend on where it runs.
        self.said = without_place_notes(self.err)
        return self.process.returncode

    def run_members(self):
        """Processes below the tool, the recorder's helpers left out."""
        return below(self.process.pid)

    def signal(self, sig):
        self.process.send_signal(sig)

    def killed(self, timeout=60):
        """Kills the tool and reaps it alone: what outlives it may hold its pipes."""
        self.process.kill()
        self.process.wait(timeout)

    def trace_so_far(self):
        """The lines strace has written so far, read through its own open
        file, the only one past its standard three: where the tool keeps
        it is the tool's business. Without strace, the kernel's record,
        through the tool's file without a name that begins as one."""
        for pid in self.run_members():
            if command_name(pid) != "strace":
                continue
            try:
                fds = [int(fd) for fd in os.listdir(f"/proc/{pid}/fd") if int(fd) > 2]
            except OSError:
                continue
            for fd in fds:
                try:
                    with open(f"/proc/{pid}/fd/{fd}", "rb") as f:
                        return f.read().decode("utf-8", "replace").splitlines(True)
                except OSError:
                    continue
        try:
            fds = os.listdir(f"/proc/{self.process.pid}/fd")
        except OSError:
            fds = []
        for fd in fds:
            try:
                if not os.readlink(f"/proc/{self.process.pid}/fd/{fd}").endswith(" (deleted)"):
                    continue
                with open(f"/proc/{self.process.pid}/fd/{fd}", "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if data.startswith(b"#pizza-timeline krecord "):
                return data.decode("utf-8", "replace").splitlines(True)
        return []


# What the tool says first of the place it records in, as its page
# documents it: why there is no kernel record here (tracefs not mounted,
# not the user's to write, or naming the pids of another PID namespace
# than ours: a container's), and whether the run can be held in a
# namespace. Tests of what it says otherwise take these out.
PLACE_NOTE = re.compile(
    r"pizza-timeline: (no kernel record \((tracefs is not mounted|tracefs is not ours to write|"
    r"tracefs counts the pids of another PID namespace than ours|tracefs: [^()\n]+)\): "
    r"merges and arrow times are strace's view|no kernel recorder \(the kernel traces none of our "
    r"system calls, as a 64-bit one does for 32-bit programs\): recorded under strace|"
    r"user namespaces are off here: the run is "
    r"held in a process group only, and would outlive a kill -9 of the recorder)\n"
)


def without_place_notes(err):
    """err past the notes on the place, each said once at most and first."""
    notes = []
    while (found := PLACE_NOTE.match(err)) and found.group(1) not in notes:
        notes.append(found.group(1))
        err = err[found.end() :]
    return err


def run_tool(test, *args, **kw):
    tool = Tool(test, *args, **kw)
    status = tool.wait()
    return status, tool.out, tool.err


def png_header(path):
    """(width, height) of a PNG with its signature and an IHDR first."""
    with open(path, "rb") as f:
        data = f.read(33)
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert (length, kind) == (13, b"IHDR"), (length, kind)
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    assert depth == 8 and colour in (2, 6), (depth, colour)
    return width, height


def read_events(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def take_lines(trace):
    """The take lines a trace (a path, or its lines) shows written, decoded
    here on their own: a write counts once it has returned."""
    if isinstance(trace, str):
        with open(trace) as f:
            return take_lines(f.readlines())
    call = re.compile(r'(\d+) +[\d.]+ write\(1, "((?:\\x[0-9a-f]{2})*)"')
    resumed = re.compile(r"(\d+) +[\d.]+ <\.\.\. write resumed>.* = \d+$")
    line_read = re.compile(r"#pizza-timeline kout ([0-9a-f]*)")  # a line the kernel's run wrote
    found, pending = [], {}
    for line in trace:
        line = line.rstrip("\n")
        if m := line_read.fullmatch(line):
            text = bytes.fromhex(m.group(1)).decode(errors="replace")
            if re.fullmatch(r"student \d+ takes piece \d\n", text):
                found.append(text)
        elif m := call.match(line):
            text = bytes.fromhex(m.group(2).replace("\\x", "")).decode()
            take = re.fullmatch(r"student \d+ takes piece \d\n", text)
            if line.endswith("<unfinished ...>"):
                pending[m.group(1)] = text if take else None
            elif take and re.search(r"= \d+$", line):
                found.append(text)
        elif (m := resumed.match(line)) and pending.get(m.group(1)):
            found.append(pending.pop(m.group(1)))
    return found


def assert_one_take_per_wake(test, events):
    """Between two wakes of a student, at most one take by it."""
    wakes = {}
    for e in events:
        if e["event"] == "signal" and e["signal"] == "SIGUSR1" and e.get("source") == "recorder":
            wakes.setdefault(e["pid"], []).append(e["t"])
    test.assertTrue(wakes)
    for pid, times in wakes.items():
        takes = [e["t"] for e in events if e["event"] == "take" and e["pid"] == pid]
        bounds = times + [float("inf")]
        for start, stop in zip(bounds, bounds[1:]):
            inside = [t for t in takes if start <= t < stop]
            test.assertLessEqual(len(inside), 1, (pid, start, inside))
        # Nothing moves before the first wake.
        test.assertTrue(all(t >= times[0] for t in takes), (pid, times[0], takes))


# A run that says it ordered, then ignores SIGTERM.
STUBBORN = "trap '' TERM\necho 'pizza ordered!'\nexec sleep 300\n"


class Recording(unittest.TestCase):
    """Records real runs."""

    needs = ("strace", "unshare")

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start(self, *args, env=None):
        self.picture = os.path.join(self.folder, "run.png")
        self.events_file = os.path.join(self.folder, "run.jsonl")
        self.trace = os.path.join(self.folder, "run.strace")
        return Tool(
            self,
            "-o",
            self.picture,
            "--events",
            self.events_file,
            "--keep-trace",
            self.trace,
            *args,
            cwd=self.folder,
            env=env,
        )

    def script(self, name, body):
        """A shell program of the test's own, standing in for a pizza build."""
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def record(self, program, n, seconds, *more):
        tool = self.start("-s", str(seconds), *more, built(program), str(n))
        status = tool.wait()
        self.assertEqual(status, 0, tool.err)
        self.summary = tool.out
        self.events = read_events(self.events_file)
        # The whole run is ended and reaped by the time the tool returns:
        # nothing is left below this process, the subreaper of whatever the
        # tool left, not even a zombie.
        self.assertEqual(ours(), [])
        self.assertEqual(our_zombies(), [])
        return self.events


def classes(namespace):
    """The test classes a test file defines, in its order."""
    return [
        c
        for c in namespace.values()
        if isinstance(c, type)
        and issubclass(c, unittest.TestCase)
        and c.__module__ == "__main__"
        and unittest.defaultTestLoader.getTestCaseNames(c)
    ]


def main(namespace):
    """The runner of a test file: pass it the file's globals()."""
    global TOOL, BINDIR
    usage = namespace.get("__doc__") or __doc__
    if sys.argv[1:] == ["--list"]:
        for c in classes(namespace):
            print(c.__name__ + (" stdlib" if getattr(c, "stdlib_only", False) else ""))
        return 0
    if len(sys.argv) < 3:
        print(usage, file=sys.stderr)
        return 2
    TOOL, BINDIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    # What the tool leaves behind comes to us, to be found and ended.
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    every = classes(namespace)
    chosen = [c for c in every if c.__name__ in sys.argv[3:]] if sys.argv[3:] else every
    if len(chosen) < len(sys.argv[3:]):
        print(f"no such class in {sys.argv[3:]}", file=sys.stderr)
        return 2
    for c in chosen:
        modules = getattr(c, "modules", ())
        if not getattr(c, "stdlib_only", False):
            modules += ("matplotlib",)  # the tool will not run without it
        missing = [t for t in getattr(c, "needs", ()) if shutil.which(t) is None]
        missing += [f"python3-{m}" for m in modules if importlib.util.find_spec(m) is None]
        if missing:
            print(f"skipped: {', '.join(missing)} not installed")
            return SKIPPED
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in chosen)
    # One test alone, as the table of planted faults asks for a test that
    # names the fault: the class's others may wait out a deadline meanwhile.
    if only := os.environ.get("TIMELINE_ONLY"):
        suite = unittest.TestSuite(t for s in suite for t in s if t.id().endswith("." + only))
        if not suite.countTestCases():
            print(f"no test {only} in {sys.argv[3:]}", file=sys.stderr)
            return 2
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # Skipped whole, as a class whose place lacks what it needs: CTest says so.
    whole = [
        t
        for t, _ in result.skipped
        if isinstance(t, unittest.TestCase) and not hasattr(t, "test_case")
    ]
    if result.skipped and len(whole) == result.testsRun:
        for _, why in result.skipped:
            print(f"skipped: {why}")
        return SKIPPED
    return 0

#!/usr/bin/python3
"""Tests of tools/pizza-timeline.

    timeline_test.py --list
    timeline_test.py TOOL BINDIR [CLASS...]

--list names every test class, one a line, for CTest. Without a class,
all of them run. Exits 77 (skipped) when what a class needs is missing.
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

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
MAN_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "man",
                        "pizza-timeline.1")
SKIPPED = 77
TOOL = BINDIR = None
PR_SET_CHILD_SUBREAPER = 36


def fixture(name):
    return os.path.join(FIXTURES, name)


def load_package():
    sys.path.insert(0, os.path.dirname(os.path.realpath(TOOL)))
    import pizza_timeline.trace
    import pizza_timeline.events
    return pizza_timeline


def table():
    """pid: ppid of every live, unreaped process."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if fields[0] != "Z":
                found[int(entry)] = int(fields[1])
    return found


def below(top):
    """Every live process below top."""
    procs, found, todo = table(), [], [top]
    while todo:
        parent = todo.pop()
        for pid, ppid in procs.items():
            if ppid == parent:
                found.append(pid)
                todo.append(pid)
    return found


def ours():
    """Every live process below this one: as their subreaper, the orphans too."""
    return below(os.getpid())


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

    def __init__(self, test, *args, cwd=None, prefix=(), env=None):
        # Files, not pipes: what the tool leaves running cannot hold them open.
        self.outputs = [tempfile.TemporaryFile("w+"), tempfile.TemporaryFile("w+")]
        self.process = subprocess.Popen([*prefix, sys.executable, TOOL, *args],
                                        stdin=subprocess.DEVNULL, stdout=self.outputs[0],
                                        stderr=self.outputs[1], text=True, cwd=cwd, env=env,
                                        start_new_session=True)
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
    """The take lines a trace shows written, decoded here on their own: a
    write counts once it has returned."""
    call = re.compile(r'(\d+) +[\d.]+ write\(1, "((?:\\x[0-9a-f]{2})*)"')
    resumed = re.compile(r'(\d+) +[\d.]+ <\.\.\. write resumed>.* = \d+$')
    found, pending = [], {}
    with open(trace) as f:
        for line in f:
            line = line.rstrip("\n")
            if m := call.match(line):
                text = bytes.fromhex(m.group(2).replace("\\x", "")).decode()
                take = re.fullmatch(r"student \d+ takes piece \d\n", text)
                if line.endswith("<unfinished ...>"):
                    pending[m.group(1)] = text if take else None
                elif take and re.search(r"= \d+$", line):
                    found.append(text)
            elif (m := resumed.match(line)) and pending.get(m.group(1)):
                found.append(pending.pop(m.group(1)))
    return found


class Parser(unittest.TestCase):
    """The trace reader on recorded traces kept as fixtures."""

    @classmethod
    def setUpClass(cls):
        cls.pkg = load_package()
        cls.ev = cls.pkg.events

    def parse(self, name):
        with open(fixture(name)) as f:
            return self.pkg.trace.parse_trace(f)

    def test_pizza3_notices_and_the_coordinator_killed(self):
        run = self.parse("pizza3-2.strace")
        self.assertEqual([(p.pid, p.who) for p in run.processes.values()],
                         [(16593, "coordinator"), (16594, "student 0"), (16595, "student 1")])
        # Student 1's first read is split in two lines around other processes' lines.
        self.assertEqual([(e.who, e.piece) for e in run.of(self.ev.Take)],
                         [("student 0", 1), ("student 1", 2), ("student 0", 3), ("student 1", 4)])
        notices = run.of(self.ev.Notice)
        self.assertEqual([(e.pid, e.to, e.error) for e in notices],
                         [(16594, 16593, None), (16595, 16593, None),
                          (16594, 16593, "ESRCH"), (16595, 16593, "ESRCH")])
        self.assertIsNotNone(notices[0].arrived)
        # The second one came after that delivery, while the coordinator died of it.
        self.assertEqual((notices[1].merged, notices[1].arrived), (None, None))
        end = run.processes[16593].end
        self.assertEqual((end.kind, end.signal), ("killed", "SIGUSR1"))

    def test_pizza4_empty_read_then_order_and_the_read_trace(self):
        run = self.parse("pizza4-3.strace")
        end = run.processes[16602].end
        self.assertEqual((end.kind, end.status), ("exit", 0))
        self.assertEqual([(e.who, e.error) for e in run.of(self.ev.Empty)],
                         [("student 0", "EAGAIN")])
        self.assertEqual([(e.who, e.pizza) for e in run.of(self.ev.Order)],
                         [("coordinator", 0), ("student 0", 1)])
        self.assertEqual([e.pieces for e in run.of(self.ev.Delivered)], [list(range(1, 9))] * 2)
        self.assertEqual([(e.piece, e.pizza) for e in run.of(self.ev.Take)],
                         [(p, 0) for p in (1, 2, 3, 4, 6, 5, 8, 7)])
        # One nbRead line per read: 4 for each take, -1 for the empty one.
        self.assertEqual(sorted(e.result for e in run.of(self.ev.ReadTrace)), [-1] + [4] * 8)

    def test_a_child_line_before_its_fork_returns(self):
        # As strace may print them: student 2 takes piece 3 before the
        # coordinator's clone returns its pid.
        with open(fixture("pizza4-3.strace")) as f:
            lines = f.readlines()
        take = next(i for i, line in enumerate(lines)
                    if line.startswith("16605 ") and "resumed>\"\\x03" in line)
        clone = next(i for i, line in enumerate(lines) if line.rstrip().endswith("= 16605"))
        moved = lines[take].replace("<... read resumed>", "read(3, ")
        del lines[take]
        lines.insert(clone, moved)
        run = self.pkg.trace.parse_trace(lines)
        takes = [(e.who, e.piece) for e in run.of(self.ev.Take) if e.pid == 16605]
        self.assertEqual(takes[:1], [("student 2", 3)])
        self.assertEqual(run.processes[16605].takes, len(takes))

    def test_a_notice_that_finds_the_signal_pending_is_merged(self):
        # Students 6 and 7 notify 25 us apart, one second in; the single
        # delivery names 6, and no later one comes from 7.
        run = self.parse("pizza2-4-merged.strace")
        notices = run.of(self.ev.Notice)
        merged = [(e.pid, round(e.t)) for e in notices if e.merged]
        self.assertEqual(merged, [(7, 1)])
        arrivals = [e for e in run.of(self.ev.Signal) if e.signal == "SIGUSR1"]
        paired = [e for e in notices if e.arrived is not None]
        self.assertEqual(len(paired), len(arrivals))
        # Each delivery belongs to the notice that made it pending: its sender, just before.
        by_time = {e.t: e for e in arrivals}
        for n in paired:
            self.assertEqual(by_time[n.arrived].sender, n.pid, n)
            self.assertTrue(0 <= n.arrived - n.t < 0.01, n)
        self.assertEqual(len({n.arrived for n in paired}), len(paired))

    def test_a_piece_read_but_never_reported_is_no_take(self):
        # Student 0 (pid 6) reads piece 2 just before the recorder ends it.
        run = self.parse("pizza2-3-unreported.strace")
        unreported = run.of(self.ev.Unreported)
        self.assertEqual([(e.pid, e.piece, e.why) for e in unreported],
                         [(6, 2, "ended by the recorder")])
        written = take_lines(fixture("pizza2-3-unreported.strace"))
        self.assertEqual(len(run.of(self.ev.Take)), len(written))
        self.assertEqual(sum(p.takes for p in run.processes.values()), len(written))

    def test_wakes_from_the_recorder_land_on_students_one_take_each(self):
        run = self.parse("pizza1-3-wake.strace")
        wakes = run.of(self.ev.Wake)
        self.assertGreaterEqual(len(wakes), 10)
        coordinator = next(iter(run.processes))
        self.assertNotIn(coordinator, {w.pid for w in wakes})
        from_recorder = [e for e in run.of(self.ev.Signal) if e.source == "recorder"
                         and e.signal == "SIGUSR1"]
        self.assertEqual(len(from_recorder), sum(1 for w in wakes if w.arrived is not None))
        self.assertTrue(all(e.pid != coordinator for e in from_recorder))
        assert_one_take_per_wake(self, [e.as_dict() for e in run.events])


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


class FromTrace(unittest.TestCase):
    """The whole command line on kept traces: nothing runs."""

    def redraw(self, name, *more):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.folder = folder
        out = {k: os.path.join(folder, f) for k, f in
               (("png", "run.png"), ("events", "run.jsonl"), ("trace", "run.json"))}
        status, stdout, stderr = run_tool(self, "--from-trace", fixture(name), "-o", out["png"],
                                          "--events", out["events"], "--trace-events",
                                          out["trace"], *more)
        self.assertEqual(status, 0, stderr)
        self.summary = stdout
        return out

    def summary_numbers(self):
        lines = self.summary.splitlines()
        ordered = next(line for line in lines if line.startswith("pizzas ordered: "))
        m = re.fullmatch(r"pizzas ordered: (\d+)(?: \((.*)\))?", ordered)
        by = {}
        for part in (m.group(2) or "").split(", "):
            if part:
                who, k = part.rsplit(" ", 1)
                by[who] = int(k)
        takes = {}
        for line in lines:
            t = re.match(r"  (student \d+) +pid \d+ +(\d+) takes", line)
            if t:
                takes[t.group(1)] = int(t.group(2))
        total = int(next(line for line in lines if line.startswith("takes: ")).split()[1])
        return int(m.group(1)), by, takes, total

    def test_the_summary_agrees_with_the_events_and_the_output(self):
        for name in os.listdir(FIXTURES):
            with self.subTest(name):
                out = self.redraw(name)
                events = read_events(out["events"])
                ordered, by, takes, total = self.summary_numbers()
                orders = [e for e in events if e["event"] == "order"]
                self.assertEqual(ordered, len(orders))
                self.assertEqual(sum(by.values()), ordered)
                self.assertEqual(by, {who: sum(1 for e in orders if e["who"] == who)
                                      for who in {e["who"] for e in orders}})
                for who, k in takes.items():
                    self.assertEqual(k, sum(1 for e in events
                                            if e["event"] == "take" and e["who"] == who), who)
                written = take_lines(fixture(name))
                self.assertEqual(total, sum(1 for e in events if e["event"] == "take"))
                # Every piece taken came from a pizza ordered in the trace.
                self.assertEqual([e for e in events if e["event"] == "take"
                                  and e.get("pizza") is None], [])
                self.assertEqual(total, len(written), name)

    def test_every_key_and_kind_is_documented(self):
        with open(MAN_PAGE) as f:
            page = f.read()
        documented = set(re.findall(r"^\.It Cm (\w+)", page, re.M)) | \
            set(re.findall(r"^\.Cm (\w+)", page, re.M))
        seen = set()
        for name in os.listdir(FIXTURES):
            for e in read_events(self.redraw(name)["events"]):
                seen |= set(e) | {e["event"]}
        self.assertEqual(seen - documented, set())
        pkg = load_package()
        for kind in pkg.events.KINDS:
            self.assertIn(kind.kind, documented)
            self.assertEqual(set(pkg.events.keys_of(kind)) - documented, set(), kind.kind)

    def test_trace_events_parse_and_every_flow_has_both_ends(self):
        out = self.redraw("pizza2-4-merged.strace")
        with open(out["trace"]) as f:
            trace = json.load(f)
        items = trace["traceEvents"]
        names = {e["pid"]: e["args"]["name"] for e in items
                 if e["ph"] == "M" and e["name"] == "process_name"}
        self.assertEqual(sorted(names.values()),
                         ["coordinator"] + [f"student {i}" for i in range(4)])
        starts = {e["id"]: e for e in items if e["ph"] == "s"}
        ends = {e["id"]: e for e in items if e["ph"] == "f"}
        self.assertEqual(len(starts), sum(1 for e in items if e["ph"] == "s"))
        self.assertEqual(set(starts), set(ends))
        self.assertTrue(starts)
        for i, s in starts.items():
            self.assertLessEqual(s["ts"], ends[i]["ts"])
            self.assertNotEqual(s["pid"], ends[i]["pid"])
        notices = [e for e in read_events(out["events"]) if e["event"] == "notice"]
        self.assertEqual(len(starts), sum(1 for n in notices if "arrived" in n))
        meals = [e for e in items if e["ph"] == "X" and e["name"].startswith("meal")]
        self.assertEqual(len(meals), sum(1 for e in read_events(out["events"])
                                         if e["event"] == "take"))
        self.assertTrue(all("piece" in m["args"] and "pizza" in m["args"] for m in meals))
        for e in items:
            self.assertIn(e["pid"], names)

    def test_the_picture_is_a_png_that_widens_with_the_run(self):
        out = self.redraw("pizza4-3.strace")
        width, height = png_header(out["png"])
        self.assertTrue(600 <= width <= 3000 and 200 <= height <= 3000, (width, height))
        # The same run through a window of its first second: same lanes.
        out2 = self.redraw("pizza4-3.strace", "--to", "1")
        self.assertEqual(png_header(out2["png"])[1], height)

    def test_the_default_picture_is_named_after_the_trace(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for name in ("pizza3-2.strace", "pizza4-3.strace"):
            status, _, err = run_tool(self, "--from-trace", fixture(name), cwd=folder)
            self.assertEqual(status, 0, err)
        self.assertEqual(sorted(os.listdir(folder)), ["pizza3-2.png", "pizza4-3.png"])


class CommandLine(unittest.TestCase):
    """Each mistake: one line on standard error, status 2, nothing run or written."""

    def test_each_mistake(self):
        pizza3 = os.path.join(BINDIR, "pizza3")
        empty = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, empty)
        cases = [
            (["nosuchpizza", "2"], None, "unknown program 'nosuchpizza'"),
            ([pizza3, "abc"], None, "N must be a number"),
            ([pizza3, "-2"], None, "N must be a number"),
            ([pizza3, "08"], None, "N must be a number"),
            (["-s", "0", pizza3, "2"], None, "SECONDS must be a positive number"),
            (["-s", "x", pizza3, "2"], None, "SECONDS must be a positive number"),
            (["--wake", "-5", pizza3, "2"], None, "--wake MS must be a positive number"),
            (["--wake", "0.5", pizza3, "2"], None, "at most once every 1 ms"),
            (["-o", os.path.join(empty, "run.gif"), pizza3, "2"], None, "name it .png or .svg"),
            ([pizza3], None, "required: N"),
            ([pizza3, "2"], {**os.environ, "PATH": empty}, "install the package strace"),
            (["--from-trace", os.path.join(empty, "none"),], None, "cannot read the trace"),
            (["--from", "2", "--to", "1", pizza3, "2"], None, "--from must come before --to"),
        ]
        for args, env, expected in cases:
            with self.subTest(args=args, env=env is not None):
                self.assert_refused(["-o", os.path.join(empty, "run.png"), *args], expected,
                                    empty, env)

    def test_each_bad_output_path_before_anything_runs(self):
        pizza2 = os.path.join(BINDIR, "pizza2")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        missing = os.path.join(folder, "no", "such", "folder", "run.png")
        directory = tempfile.mkdtemp(suffix=".png")
        self.addCleanup(os.rmdir, directory)
        for option in ("-o", "--events", "--trace-events", "--keep-trace"):
            for path, why in ((missing, "No such file or directory"),
                              (directory, "it is a directory"),
                              ("/sys/run.png", ""), ("/proc/version/run.png", "")):
                with self.subTest(option=option, path=path):
                    args = [option, path] if option == "-o" else \
                        ["-o", os.path.join(folder, "run.png"), option, path]
                    started = time.monotonic()
                    self.assert_refused(["-s", "30", *args, pizza2, "3"],
                                        f"cannot write ", folder)
                    self.assertIn(why, self.stderr)
                    self.assertLess(time.monotonic() - started, 20)

    def assert_refused(self, args, expected, folder, env=None):
        status, stdout, stderr = run_tool(self, *args, env=env)
        self.stderr = stderr
        self.assertEqual(status, 2, stderr)
        self.assertEqual(len(stderr.splitlines()), 1, stderr)
        self.assertIn(expected, stderr)
        self.assertTrue(stderr.startswith("pizza-timeline: "), stderr)
        self.assertEqual(stdout, "")
        self.assertEqual(os.listdir(folder), [])


class Recording(unittest.TestCase):
    """Records real runs."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start(self, *args):
        self.picture = os.path.join(self.folder, "run.png")
        self.events_file = os.path.join(self.folder, "run.jsonl")
        self.trace = os.path.join(self.folder, "run.strace")
        return Tool(self, "-o", self.picture, "--events", self.events_file,
                    "--keep-trace", self.trace, *args, cwd=self.folder)

    def record(self, program, n, seconds, *more):
        tool = self.start("-s", str(seconds), *more, os.path.join(BINDIR, program), str(n))
        status = tool.wait()
        self.assertEqual(status, 0, tool.err)
        self.summary = tool.out
        self.events = read_events(self.events_file)
        # The whole run is ended by the time the tool returns: nothing is
        # left below this process, the subreaper of whatever the tool left.
        self.assertEqual(ours(), [])
        return self.events


class Runs(Recording):
    def test_pizza3_coordinator_killed_after_the_last_start(self):
        events = self.record("pizza3", 4, 4)
        starts = [e for e in events if e["event"] == "start"]
        self.assertEqual([e["who"] for e in starts],
                         ["coordinator"] + [f"student {i}" for i in range(4)])
        coordinator = starts[0]["pid"]
        killed = [e for e in events if e["event"] == "killed" and e["pid"] == coordinator]
        self.assertEqual([e["signal"] for e in killed], ["SIGUSR1"])
        self.assertGreaterEqual(killed[0]["t"], starts[-1]["t"])
        pieces = [e["piece"] for e in events if e["event"] == "take"]
        self.assertGreaterEqual(len(pieces), 1)
        self.assertTrue(all(1 <= p <= 8 for p in pieces), pieces)
        self.assertIn("reached a process outside the run: 0", self.summary)
        png_header(self.picture)

    def test_pizza4_each_empty_read_is_followed_by_an_order_of_the_same_student(self):
        # Two students empty the first pizza after about 4 s.
        events = self.record("pizza4", 2, 6)
        empties = [i for i, e in enumerate(events) if e["event"] == "empty"]
        self.assertGreaterEqual(len(empties), 1)
        for i in empties:
            pid = events[i]["pid"]
            after = [e["event"] for e in events[i + 1:] if e["pid"] == pid
                     and e["event"] != "read_trace"]
            self.assertEqual(after[:1], ["order"], events[i])
        self.assertEqual(len(take_lines(self.trace)),
                         sum(1 for e in events if e["event"] == "take"))

    def test_pizza5_takes_n_as_the_programs_read_it(self):
        events = self.record("pizza5", "0x3", 1.5)
        self.assertEqual(sum(1 for e in events if e["event"] == "start"), 4)

    def test_pizza1_wakes_land_on_students_one_take_each(self):
        # Only what holds whatever the load: how many wakes a loaded machine
        # lets through is measured in bench/, not here.
        events = self.record("pizza1", 3, 2, "--wake", "20")
        wakes = [e for e in events if e["event"] == "wake"]
        self.assertTrue(wakes)
        coordinator = events[0]["pid"]
        self.assertNotIn(coordinator, {w["pid"] for w in wakes})
        assert_one_take_per_wake(self, events)

    def test_two_runs_draw_two_pictures_by_default(self):
        for n in (2, 3):
            tool = Tool(self, "-s", "1", os.path.join(BINDIR, "pizza5"), str(n),
                        cwd=self.folder)
            self.assertEqual(tool.wait(), 0, tool.err)
        self.assertEqual(sorted(os.listdir(self.folder)), ["pizza5-2.png", "pizza5-3.png"])


class Failures(Recording):
    """A run that goes wrong ends the tool with status 1 and says why."""

    def assert_failed(self, tool, *expected):
        status = tool.wait()
        self.assertEqual(status, 1, tool.err)
        for text in expected:
            self.assertIn(text, tool.err)
        self.assertEqual(tool.err.splitlines()[-1].split(": ")[0], "pizza-timeline", tool.err)

    def test_the_program_refusing_n(self):
        tool = self.start("-s", "5", os.path.join(BINDIR, "pizza2"), "4294967297")
        self.assert_failed(tool, "4294967297: student count out of range",
                           "pizza2 exited with status 1")
        self.assertEqual(len(tool.err.splitlines()), 2, tool.err)

    def test_programs_that_are_not_pizza_builds(self):
        for argv in (["/bin/true", "1"], ["/bin/sleep", "30"]):
            with self.subTest(argv[0]):
                tool = self.start("-s", "1", *argv)
                self.assert_failed(tool, "not a pizza build")
                self.assertFalse(os.path.exists(self.picture))

    def test_students_that_cannot_be_created(self):
        if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("prlimit"):
            self.skipTest("needs root, setpriv and prlimit to run as an ordinary user")
        os.chmod(self.folder, 0o777)
        # A user of its own: the limit counts every process of that user,
        # and another run of these tests may be at it as well.
        uid = 40000 + os.getpid() % 20000
        nobody = ["prlimit", "--nproc=30:30", "setpriv", f"--reuid={uid}", f"--regid={uid}",
                  "--clear-groups"]
        # pizza5's coordinator exits 1; pizza2's stays, its message is the sign.
        for program, verdict in (("pizza5", "pizza5 exited with status 1"),
                                 ("pizza2", "pizza2 reported a failure on standard error")):
            with self.subTest(program):
                tool = Tool(self, "-s", "2", "-o", os.path.join(self.folder, "run.png"),
                            os.path.join(BINDIR, program), "50", cwd=self.folder, prefix=nobody)
                self.assert_failed(tool, verdict)
                self.assertRegex(tool.err, r"only \d+ of 50 students could be created")
                self.assertEqual(ours(), [])


def command_name(pid):
    """The name of pid's program, or "" once it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def alive(pid):
    """Whether pid runs, not a zombie; it may vanish while its stat is read."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Containment(Recording):
    """Nothing of a run outlives the tool, whatever ends it."""

    def running(self, tool, count):
        """Waits for the run's processes: the coordinator and its students."""
        def members():
            pids = [p for p in tool.run_members() if self.is_run(p)]
            return pids if len(pids) >= count else None
        return wait_until(members)

    @staticmethod
    def is_run(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            return False
        return os.path.basename(argv[0]).startswith((b"pizza", b"sleep", b"strace"))

    def assert_all_gone(self, pids):
        wait_until(lambda: not [p for p in pids if alive(p)] or None, 20)

    def test_kill_9_of_the_tool_ends_the_run(self):
        tool = self.start("-s", "60", os.path.join(BINDIR, "pizza2"), "4")
        pids = self.running(tool, 6)	# strace, the coordinator, four students
        tool.killed()
        self.assert_all_gone(pids)

    def test_a_program_that_leaves_its_session_is_ended_too(self):
        script = os.path.join(self.folder, "escaper")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho 'pizza ordered!'\nsetsid sleep 300 &\nexec sleep 300\n")
        os.chmod(script, 0o755)
        tool = self.start("-s", "60", script, "1")
        pids = self.running(tool, 3)
        tool.killed()
        self.assert_all_gone(pids)

    def test_kill_9_of_strace_is_reported(self):
        tool = self.start("-s", "60", os.path.join(BINDIR, "pizza2"), "3")
        pids = self.running(tool, 5)
        strace = next(p for p in pids if command_name(p) == "strace")
        os.kill(strace, signal.SIGKILL)
        self.assertEqual(tool.wait(), 1, tool.err)
        self.assertIn("the recorder died", tool.err)
        self.assert_all_gone(pids)


    def test_without_namespaces_a_process_group_and_one_line_saying_so(self):
        # No unshare on the path: the tool falls back, says so once, and
        # still ends everything when strace is killed under it.
        path = os.path.join(self.folder, "bin")
        os.mkdir(path)
        os.symlink(shutil.which("strace"), os.path.join(path, "strace"))
        tool = Tool(self, "-s", "60", "-o", os.path.join(self.folder, "run.png"),
                    os.path.join(BINDIR, "pizza2"), "3", env={**os.environ, "PATH": path})
        pids = self.running(tool, 5)
        strace = next(p for p in pids if command_name(p) == "strace")
        os.kill(strace, signal.SIGKILL)
        self.assertEqual(tool.wait(), 1, tool.err)
        lines = tool.err.splitlines()
        self.assertEqual(sum("user namespaces are off" in line for line in lines), 1, tool.err)
        self.assertIn("the recorder died", lines[-1])
        self.assert_all_gone(pids)
        self.assertEqual(ours(), [])


class Signals(Recording):
    """Ctrl-C keeps what was recorded; SIGTERM and SIGHUP keep the events."""

    def wait_for_takes(self, tool):
        wait_until(lambda: len([p for p in tool.run_members()]) >= 5)
        time.sleep(0.3)	# at least a wave of takes: never asserted on

    def test_ctrl_c_ends_the_recording_and_draws_what_there_is(self):
        tool = self.start("-s", "60", os.path.join(BINDIR, "pizza2"), "3")
        self.wait_for_takes(tool)
        started = time.monotonic()
        tool.signal(signal.SIGINT)
        self.assertEqual(tool.wait(), 0, tool.err)
        self.assertLess(time.monotonic() - started, 30)
        png_header(self.picture)
        events = read_events(self.events_file)
        self.assertLess(max(e["t"] for e in events), 60)
        self.assertIn("pizzas ordered: ", tool.out)
        self.assertEqual(ours(), [])

    def test_sigterm_and_sighup_keep_the_events(self):
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(sig.name):
                tool = self.start("-s", "60", os.path.join(BINDIR, "pizza2"), "3")
                self.wait_for_takes(tool)
                tool.signal(sig)
                self.assertEqual(tool.wait(), status, tool.err)
                self.assertTrue(read_events(self.events_file))
                self.assertFalse(os.path.exists(self.picture))
                self.assertEqual(ours(), [])
                os.unlink(self.events_file)
                os.unlink(self.trace)


class Installed(unittest.TestCase):
    """The installed script finds its package."""

    def test_installed_tool_redraws_a_trace(self):
        build = os.environ.get("TIMELINE_BUILD")
        if not build or not shutil.which("cmake"):
            self.skipTest("no build folder given (TIMELINE_BUILD)")
        prefix = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, prefix)
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        out = os.path.join(prefix, "run.png")
        done = subprocess.run([sys.executable, os.path.join(prefix, "bin", "pizza-timeline"),
                               "--from-trace", fixture("pizza4-3.strace"), "-o", out],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        png_header(out)


NEEDS = {Recording: ("strace", "unshare")}


def classes():
    return [c for c in globals().values() if isinstance(c, type)
            and issubclass(c, unittest.TestCase) and c is not unittest.TestCase
            and unittest.defaultTestLoader.getTestCaseNames(c)]


def main():
    global TOOL, BINDIR
    if sys.argv[1:] == ["--list"]:
        print("\n".join(c.__name__ for c in classes()))
        return 0
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    TOOL, BINDIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    # What the tool leaves behind comes to us, to be found and ended.
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    chosen = [c for c in classes() if c.__name__ in sys.argv[3:]] if sys.argv[3:] else classes()
    if len(chosen) < len(sys.argv[3:]):
        print(f"no such class in {sys.argv[3:]}", file=sys.stderr)
        return 2
    if importlib.util.find_spec("matplotlib") is None:
        print("skipped: matplotlib is not installed (Debian: python3-matplotlib)")
        return SKIPPED
    for c in chosen:
        for base, tools in NEEDS.items():
            missing = [t for t in tools if issubclass(c, base) and shutil.which(t) is None]
            if missing:
                print(f"skipped: {', '.join(missing)} not installed")
                return SKIPPED
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c)
                               for c in chosen)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Tests of tools/pizza-timeline.

    timeline_test.py TOOL BINDIR CASE

CASE is one test class below. Exits 77 (skipped) when a recording case
finds no strace or no matplotlib.
"""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
SKIPPED = 77
TOOL = BINDIR = None


def load_tool():
    loader = importlib.machinery.SourceFileLoader("timeline", TOOL)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("timeline", loader))
    loader.exec_module(module)
    return module


def run_tool(*args, env=None, timeout=90):
    """Runs the tool; if it hangs, asks it to end its run, then kills it."""
    tool = subprocess.Popen([sys.executable, TOOL, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        out, err = tool.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        tool.send_signal(signal.SIGTERM)
        try:
            tool.communicate(timeout=20)
        finally:
            tool.kill()
            tool.wait()
        raise AssertionError(f"pizza-timeline {' '.join(args)} did not end in {timeout} s")
    return tool.returncode, out, err


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def png_size(path):
    """(width, height) of a PNG whose chunks all check out; raises otherwise."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    at, kinds = 8, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in chunk {kind!r}"
        kinds.append(kind)
        at += 12 + length
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND", f"chunks {kinds[:1]}..{kinds[-1:]}"
    return struct.unpack(">II", data[16:24])


class Parser(unittest.TestCase):
    """The parser on traces recorded once and kept."""

    @classmethod
    def setUpClass(cls):
        cls.tool = load_tool()

    def parse(self, name):
        with open(os.path.join(FIXTURES, name)) as f:
            return self.tool.parse_trace(f)

    def of(self, run, kind):
        return [e for e in run.events if e["event"] == kind]

    def test_pizza3_notices_and_the_coordinator_killed(self):
        run = self.parse("pizza3-2.strace")
        self.assertEqual([(p.pid, p.who) for p in run.processes.values()],
                         [(16593, "coordinator"), (16594, "student 0"), (16595, "student 1")])
        # Student 1's first read is split in two lines around other processes' lines.
        self.assertEqual([(e["who"], e["piece"]) for e in self.of(run, "take")],
                         [("student 0", 1), ("student 1", 2), ("student 0", 3), ("student 1", 4)])
        notices = self.of(run, "notice")
        self.assertEqual([(e["pid"], e["to"], e.get("error")) for e in notices],
                         [(16594, 16593, None), (16595, 16593, None),
                          (16594, 16593, "ESRCH"), (16595, 16593, "ESRCH")])
        self.assertIn("arrived", notices[0])
        end = run.processes[16593].end
        self.assertEqual((end["event"], end["signal"]), ("killed", "SIGUSR1"))
        self.assertEqual([(e["pid"], e["from"]) for e in self.of(run, "signal")
                          if e["signal"] == "SIGUSR1"], [(16593, 16594)])

    def test_pizza4_empty_read_then_order(self):
        run = self.parse("pizza4-3.strace")
        end = run.processes[16602].end
        self.assertEqual((end["event"], end["status"]), ("exit", 0))
        self.assertEqual([(e["who"], e.get("error")) for e in self.of(run, "empty")],
                         [("student 0", "EAGAIN")])
        orders = [(e["who"], e["pizza"]) for e in self.of(run, "order")]
        self.assertEqual(orders, [("coordinator", 0), ("student 0", 1)])
        delivered = self.of(run, "delivered")
        self.assertEqual([e["pieces"] for e in delivered], [list(range(1, 9))] * 2)
        self.assertEqual([(e["piece"], e["pizza"]) for e in self.of(run, "take")],
                         [(p, 0) for p in (1, 2, 3, 4, 6, 5, 8, 7)])

    def test_a_child_line_before_its_fork_returns(self):
        # As strace may print them: student 2 takes piece 3 before the
        # coordinator's clone returns its pid.
        with open(os.path.join(FIXTURES, "pizza4-3.strace")) as f:
            lines = f.readlines()
        take = next(i for i, line in enumerate(lines)
                    if line.startswith("16605 ") and "resumed>\"\\x03" in line)
        clone = next(i for i, line in enumerate(lines) if line.rstrip().endswith("= 16605"))
        moved = lines[take].replace("<... read resumed>", "read(3, ")
        del lines[take]
        lines.insert(clone, moved)
        run = self.tool.parse_trace(lines)
        takes = [(e["who"], e["piece"]) for e in self.of(run, "take") if e["pid"] == 16605]
        self.assertEqual(takes[:1], [("student 2", 3)])
        self.assertEqual(run.processes[16605].takes, len(takes))


class BadInput(unittest.TestCase):
    """Each mistake: one line on standard error, status 2, nothing drawn."""

    def test_each_mistake(self):
        pizza3 = os.path.join(BINDIR, "pizza3")
        empty = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, empty)
        gif = os.path.join(empty, "run.gif")
        cases = [
            (["nosuchpizza", "2"], None, "unknown program 'nosuchpizza'"),
            ([pizza3, "abc"], None, "N must be a number"),
            ([pizza3, "-2"], None, "N must be a number"),
            (["-s", "0", pizza3, "2"], None, "SECONDS must be a positive number"),
            (["-s", "x", pizza3, "2"], None, "SECONDS must be a positive number"),
            (["--wake", "-5", pizza3, "2"], None, "--wake MS must be a positive number"),
            (["-o", gif, pizza3, "2"], None, "name it .png or .svg"),
            ([pizza3], None, "required: N"),
            ([pizza3, "2"], {**os.environ, "PATH": empty}, "install the package strace"),
        ]
        for args, env, expected in cases:
            with self.subTest(args=args, env=env is not None):
                out = os.path.join(empty, "run.png")
                status, stdout, stderr = run_tool("-o", out, *args, env=env)
                self.assertEqual(status, 2, stderr)
                self.assertEqual(len(stderr.splitlines()), 1, stderr)
                self.assertIn(expected, stderr)
                self.assertTrue(stderr.startswith("pizza-timeline: "), stderr)
                self.assertEqual(stdout, "")
                self.assertEqual(os.listdir(empty), [])


class Recording(unittest.TestCase):
    """Records a real run; skipped without strace or matplotlib."""

    def record(self, program, n, seconds):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.picture = os.path.join(folder, "run.png")
        events = os.path.join(folder, "run.jsonl")
        status, out, err = run_tool("-s", str(seconds), "-o", self.picture, "--events", events,
                                    os.path.join(BINDIR, program), str(n))
        self.assertEqual(status, 0, err)
        self.summary = out
        with open(events) as f:
            self.events = [json.loads(line) for line in f]
        # The whole run is ended and reaped by the time the tool returns.
        pids = {e["pid"] for e in self.events}
        self.assertEqual([pid for pid in pids if not gone(pid)], [])
        return self.events


class Pizza3Run(Recording):
    def test_coordinator_killed_after_the_last_start(self):
        events = self.record("pizza3", 4, 4)
        starts = [e for e in events if e["event"] == "start"]
        self.assertEqual([e["who"] for e in starts],
                         ["coordinator"] + [f"student {i}" for i in range(4)])
        coordinator = starts[0]["pid"]
        killed = [e for e in events if e["event"] == "killed" and e["pid"] == coordinator]
        self.assertEqual([e["signal"] for e in killed], ["SIGUSR1"])
        self.assertGreaterEqual(killed[0]["t"], starts[-1]["t"])
        others = [e for e in events if e["event"] == "signal" and e["signal"] == "SIGUSR1"
                  and e["pid"] != coordinator]
        self.assertEqual(others, [])
        pieces = [e["piece"] for e in events if e["event"] == "take"]
        self.assertGreaterEqual(len(pieces), 1)
        self.assertTrue(all(1 <= p <= 8 for p in pieces), pieces)
        self.assertIn("reached a process outside the run: 0", self.summary)


class Pizza4Run(Recording):
    def test_each_empty_read_is_followed_by_an_order_of_the_same_student(self):
        # Two students empty the first pizza after about 4 s.
        events = self.record("pizza4", 2, 7)
        empties = [i for i, e in enumerate(events) if e["event"] == "empty"]
        self.assertGreaterEqual(len(empties), 1)
        for i in empties:
            pid = events[i]["pid"]
            after = [e["event"] for e in events[i + 1:] if e["pid"] == pid]
            self.assertEqual(after[:1], ["order"], events[i])

        width, height = png_size(self.picture)
        self.assertTrue(600 <= width <= 3000 and 200 <= height <= 3000, (width, height))
        self.assertTrue(10_000 <= os.path.getsize(self.picture) <= 300_000)


def main():
    global TOOL, BINDIR
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    TOOL, BINDIR, case = sys.argv[1], sys.argv[2], sys.argv[3]
    suite = globals()[case]
    if issubclass(suite, Recording):
        if shutil.which("strace") is None:
            print("skipped: strace is not installed (Debian: strace)")
            return SKIPPED
        if importlib.util.find_spec("matplotlib") is None:
            print("skipped: matplotlib is not installed (Debian: python3-matplotlib)")
            return SKIPPED
    tests = unittest.defaultTestLoader.loadTestsFromTestCase(suite)
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Tests of the tool's answer to Ctrl-C, SIGTERM and SIGHUP while it records."""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

import support
from support import (
    STUBBORN,
    Recording,
    Tool,
    built,
    command_name,
    fixture,
    ours,
    png_header,
    read_events,
    take_lines,
    wait_until,
)


class Signals(Recording):
    """Ctrl-C keeps what was recorded; SIGTERM and SIGHUP keep the events."""

    def wait_for_takes(self, tool):
        """Waits for a first take line in the trace, as strace writes it."""
        wait_until(lambda: take_lines(tool.trace_so_far()))

    def test_ctrl_c_ends_the_recording_and_draws_what_there_is(self):
        tool = self.start("-s", "60", built("pizza2"), "3")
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
                tool = self.start("-s", "60", built("pizza2"), "3")
                self.wait_for_takes(tool)
                tool.signal(sig)
                self.assertEqual(tool.wait(), status, tool.err)
                self.assertTrue(read_events(self.events_file))
                self.assertFalse(os.path.exists(self.picture))
                self.assertEqual(ours(), [])
                os.unlink(self.events_file)
                os.unlink(self.trace)

    def test_a_second_ctrl_c_while_the_run_is_ended_stops_at_once(self):
        # A run that ignores SIGTERM takes the tool seconds to end, signals
        # held meanwhile: the second Ctrl-C waits for that, then stops.
        script = self.script("stubborn", STUBBORN)
        tool = self.start("-s", "60", script, "1")
        wait_until(lambda: "sleep" in map(command_name, tool.run_members()))
        tool.signal(signal.SIGINT)
        wait_until(lambda: signal.SIGINT in blocked(tool.process.pid))
        tool.signal(signal.SIGINT)
        self.assertEqual(tool.wait(), 130, tool.err)
        self.assertEqual(tool.said, "pizza-timeline: interrupted; the run was ended\n")
        self.assertFalse(os.path.exists(self.picture))
        self.assertEqual(ours(), [])

    def test_ctrl_c_again_and_again_stops_at_once(self):
        tool = self.start("-s", "60", built("pizza2"), "3")
        self.wait_for_takes(tool)
        tool.signal(signal.SIGINT)
        # Again and again until it ends: one lands while the run is ended.
        deadline = time.monotonic() + 60
        while tool.process.poll() is None and time.monotonic() < deadline:
            tool.signal(signal.SIGINT)
            time.sleep(0.01)
        self.assertEqual(tool.wait(), 130, tool.err)
        self.assertEqual(tool.said, "pizza-timeline: interrupted; the run was ended\n")
        self.assertEqual(ours(), [])

    def test_ctrl_c_while_a_trace_is_awaited(self):
        # A FIFO that nobody writes: the tool waits for it, as cat would.
        fifo = os.path.join(self.folder, "trace")
        os.mkfifo(fifo)
        tool = Tool(self, "--from-trace", fifo, "-o", os.path.join(self.folder, "run.png"))
        wait_until(lambda: wait_channel(tool.process.pid) == "wait_for_partner")
        tool.signal(signal.SIGINT)
        self.assertEqual(tool.wait(), 130, tool.err)
        self.assertEqual((tool.out, tool.err), ("", "pizza-timeline: interrupted\n"))


class AnyMoment(unittest.TestCase):
    """A signal at any moment of the tool's life ends it with the status
    its page gives, and one line at most: never a traceback."""

    STATUS = {signal.SIGHUP: 129, signal.SIGTERM: 143, signal.SIGINT: 130}

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start(self):
        return Tool(
            self,
            "--from-trace",
            fixture("pizza2-4-merged.strace"),
            "-o",
            os.path.join(self.folder, "run.png"),
        )

    def assert_ended(self, tool, sig):
        status = tool.wait()
        if status == 0:  # it was done before the signal came
            return
        # Before Python runs the tool, the signal's own default ends it.
        self.assertIn(status, (self.STATUS[sig], -sig), tool.err)
        self.assertNotIn("Traceback", tool.err)
        self.assertLessEqual(len(tool.err.splitlines()), 1, tool.err)
        if tool.err:
            self.assertTrue(tool.err.startswith("pizza-timeline: "), tool.err)
        self.assertLessEqual(set(os.listdir(self.folder)), {"run.png"})

    def test_while_matplotlib_loads(self):
        for sig in self.STATUS:
            for _ in range(4):
                with self.subTest(sig.name):
                    tool = self.start()
                    wait_until(lambda: loading(tool.process.pid) or tool.process.poll() is not None)
                    tool.signal(sig)
                    self.assertEqual(tool.wait(), self.STATUS[sig], tool.err)
                    self.assertNotIn("Traceback", tool.err)

    def test_while_the_picture_is_drawn(self):
        for sig in self.STATUS:
            caught = 0
            for _ in range(10):  # a tool that ends before it is seen drawing is tried again
                tool = self.start()
                wait_until(
                    lambda: writing(tool.process.pid, self.folder)
                    or tool.process.poll() is not None
                )
                if tool.process.poll() is not None:
                    tool.wait()
                    shutil.rmtree(self.folder)
                    os.mkdir(self.folder)
                    continue
                tool.signal(sig)
                with self.subTest(sig.name):
                    self.assertEqual(tool.wait(), self.STATUS[sig], tool.err)
                    self.assertNotIn("Traceback", tool.err)
                    self.assertEqual(os.listdir(self.folder), [])
                shutil.rmtree(self.folder)  # whatever a fault left, for the next try
                os.mkdir(self.folder)
                caught += 1
                if caught == 2:
                    break
            self.assertEqual(caught, 2, sig.name)

    def test_at_moments_spread_over_its_life(self):
        started = time.monotonic()
        self.assertEqual(self.start().wait(), 0)
        life = time.monotonic() - started
        for i in range(24):
            sig = list(self.STATUS)[i % 3]
            with self.subTest(sig.name, at=i):
                tool = self.start()
                time.sleep(life * i / 24)
                tool.signal(sig)
                self.assert_ended(tool, sig)


def writing(pid, folder):
    """Whether pid holds a file of folder open, as it does while it draws."""
    fds = f"/proc/{pid}/fd"
    try:
        links = [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)]
    except OSError:
        return False
    return any(link.startswith(folder + "/") for link in links)


def loading(pid):
    """Whether pid has begun to load numpy, the first of matplotlib's
    libraries, and has not yet drawn."""
    try:
        with open(f"/proc/{pid}/maps", "rb") as f:
            maps = f.read()
    except OSError:
        return False
    return b"_multiarray_umath" in maps and b"ft2font" not in maps


def blocked(pid):
    """The signals pid blocks."""
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            mask = next(int(line.split()[1], 16) for line in f if line.startswith(b"SigBlk:"))
    except (OSError, StopIteration):
        return set()
    return {sig for sig in signal.Signals if mask >> (sig - 1) & 1}


def wait_channel(pid):
    """Where in the kernel pid waits, or "" if it runs or is gone."""
    try:
        with open(f"/proc/{pid}/wchan", "rb") as f:
            return f.read().decode("ascii", "replace")
    except OSError:
        return ""


if __name__ == "__main__":
    sys.exit(support.main(globals()))

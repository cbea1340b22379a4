#!/usr/bin/python3
"""Tests that record real runs, and runs that go wrong."""

import os
import shutil
import subprocess
import sys

import support
from support import (
    STUBBORN,
    Recording,
    Tool,
    assert_one_take_per_wake,
    built,
    ours,
    png_header,
    run_tool,
    take_lines,
)


# The longer runs each in a class of their own: CTest runs them side by side.
class CoordinatorKilled(Recording):
    def test_pizza3_coordinator_killed_after_the_last_start(self):
        events = self.record("pizza3", 4, 4)
        starts = [e for e in events if e["event"] == "start"]
        self.assertEqual(
            [e["who"] for e in starts], ["coordinator"] + [f"student {i}" for i in range(4)]
        )
        coordinator = starts[0]["pid"]
        killed = [e for e in events if e["event"] == "killed" and e["pid"] == coordinator]
        self.assertEqual([e["signal"] for e in killed], ["SIGUSR1"])
        self.assertGreaterEqual(killed[0]["t"], starts[-1]["t"])
        pieces = [e["piece"] for e in events if e["event"] == "take"]
        self.assertGreaterEqual(len(pieces), 1)
        self.assertTrue(all(1 <= p <= 8 for p in pieces), pieces)
        self.assertIn("reached a process outside the run: 0", self.summary)
        png_header(self.picture)


class EmptyReads(Recording):
    def test_pizza4_each_empty_read_is_followed_by_an_order_of_the_same_student(self):
        # Two students empty the first pizza after about 4 s.
        events = self.record("pizza4", 2, 6)
        empties = [i for i, e in enumerate(events) if e["event"] == "empty"]
        self.assertGreaterEqual(len(empties), 1)
        for i in empties:
            pid = events[i]["pid"]
            after = [
                e["event"]
                for e in events[i + 1 :]
                if e["pid"] == pid and e["event"] != "read_trace"
            ]
            self.assertEqual(after[:1], ["order"], events[i])
        self.assertEqual(
            len(take_lines(self.trace)), sum(1 for e in events if e["event"] == "take")
        )


class Runs(Recording):
    def test_pizza5_takes_n_as_the_programs_read_it(self):
        events = self.record("pizza5", "0x3", 1.5)
        self.assertEqual(sum(1 for e in events if e["event"] == "start"), 4)

    def test_two_runs_draw_two_pictures_by_default(self):
        for n in (2, 3):
            tool = Tool(self, "-s", "1", built("pizza5"), str(n), cwd=self.folder)
            self.assertEqual(tool.wait(), 0, tool.err)
        self.assertEqual(sorted(os.listdir(self.folder)), ["pizza5-2.png", "pizza5-3.png"])


class Strangers(Recording):
    def test_names_in_any_bytes_stop_no_recording(self):
        # Another process on the machine named in bytes that are no UTF-8,
        # and a program whose path is none either.
        stranger = subprocess.Popen([sys.executable, "-c", STRANGER], stdout=subprocess.PIPE)
        self.addCleanup(stranger.wait)
        self.addCleanup(stranger.kill)
        self.assertEqual(stranger.stdout.readline(), b"named\n")
        program = os.path.join(os.fsencode(self.folder), b"pizza1-\xff")
        shutil.copy(built("pizza1"), program)
        tool = self.start("-s", "2", "--wake", "20", os.fsdecode(program), "2")
        self.assertEqual(tool.wait(), 0, tool.err)
        self.assertTrue(tool.out.startswith("pizza1-\ufffd 2: 3 processes"), tool.out)
        png_header(self.picture)


# Names itself in bytes that are no UTF-8, says so, and waits to be killed.
STRANGER = """
import ctypes, signal
ctypes.CDLL(None).prctl(15, b"odd\\xff\\xfe", 0, 0, 0)
print("named", flush=True)
signal.pause()
"""


class Wakes(Recording):
    def test_pizza1_wakes_land_on_students_one_take_each(self):
        # Only what holds whatever the load: how many wakes a loaded machine
        # lets through is measured in bench/, not here.
        events = self.record("pizza1", 3, 2, "--wake", "20")
        wakes = [e for e in events if e["event"] == "wake"]
        self.assertTrue(wakes)
        coordinator = events[0]["pid"]
        self.assertNotIn(coordinator, {w["pid"] for w in wakes})
        assert_one_take_per_wake(self, events)


class Failures(Recording):
    """A run that goes wrong ends the tool with status 1 and says why."""

    def assert_failed(self, tool, *expected):
        status = tool.wait()
        self.assertEqual(status, 1, tool.err)
        for text in expected:
            self.assertIn(text, tool.err)
        self.assertEqual(tool.err.splitlines()[-1].split(": ")[0], "pizza-timeline", tool.err)

    def test_the_program_refusing_n(self):
        tool = self.start("-s", "5", built("pizza2"), "4294967297")
        self.assert_failed(
            tool, "4294967297: student count out of range", "pizza2 exited with status 1"
        )
        self.assertEqual(len(tool.said.splitlines()), 2, tool.err)
        # The trace kept holds the line whole, and says it again.
        status, out, err = run_tool(self, "--from-trace", self.trace, "-o", self.picture)
        self.assertEqual(status, 1, err)
        self.assertEqual(err.splitlines()[0], "pizza2: 4294967297: student count out of range")

    def test_programs_that_are_not_pizza_builds(self):
        for argv in (["/bin/true", "1"], ["/bin/sleep", "30"]):
            with self.subTest(argv[0]):
                tool = self.start("-s", "1", *argv)
                self.assert_failed(tool, "not a pizza build")
                self.assertFalse(os.path.exists(self.picture))

    def test_a_run_that_ignores_sigterm_is_drawn_and_said(self):
        script = self.script("stubborn", STUBBORN)
        tool = self.start("-s", "1", script, "1")
        self.assert_failed(tool, "the run did not end when asked")
        png_header(self.picture)
        self.assertIn("pizzas ordered: 1", tool.out)
        self.assertEqual(ours(), [])

    def test_students_that_cannot_be_created(self):
        if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("prlimit"):
            self.skipTest("needs root, setpriv and prlimit to run as an ordinary user")
        os.chmod(self.folder, 0o777)
        # A user of its own: the limit counts every process of that user,
        # and another run of these tests may be at it as well.
        uid = 40000 + os.getpid() % 20000
        as_user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
        nobody = ["prlimit", "--nproc=30:30", *as_user]
        # The tree may be closed to others (a private folder, umask 077):
        # the user runs copies open to all.
        copy, programs = self.open_copies(("pizza5", "pizza2"))
        reach = subprocess.run(
            [*as_user, "sh", "-c", 'test -r "$0" && test -x "$1"', copy, programs[0]]
        )
        if reach.returncode != 0:
            self.skipTest(
                f"user {uid} cannot reach {self.folder}: a folder above it is " "closed to others"
            )
        # pizza5's coordinator exits 1; pizza2's stays, its message is the sign.
        for program, verdict in (
            ("pizza5", "pizza5 exited with status 1"),
            ("pizza2", "pizza2 reported a failure on standard error"),
        ):
            with self.subTest(program):
                tool = Tool(
                    self,
                    "-s",
                    "2",
                    "-o",
                    os.path.join(self.folder, "run.png"),
                    os.path.join(self.folder, "bin", program),
                    "50",
                    cwd=self.folder,
                    prefix=nobody,
                    tool=copy,
                )
                self.assert_failed(tool, verdict)
                self.assertRegex(tool.err, r"only \d+ of 50 students could be created")
                self.assertEqual(ours(), [])

    def open_copies(self, programs):
        """Copies of the tool and of programs that anyone may read and run."""
        package = os.path.join(os.path.dirname(os.path.realpath(support.TOOL)), "pizza_timeline")
        copies = []
        for folder, names in (
            ("tool", ["pizza-timeline"]),
            ("tool/pizza_timeline", [n for n in os.listdir(package) if n.endswith(".py")]),
            ("bin", programs),
        ):
            place = os.path.join(self.folder, folder)
            os.mkdir(place)
            os.chmod(place, 0o755)
            for name in names:
                source = {"tool": support.TOOL, "bin": built(name)}.get(
                    folder, os.path.join(package, name)
                )
                copy = os.path.join(place, name)
                shutil.copyfile(source, copy)
                os.chmod(copy, 0o755)
                copies.append(copy)
        return copies[0], copies[-len(programs) :]


if __name__ == "__main__":
    sys.exit(support.main(globals()))

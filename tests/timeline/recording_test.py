#!/usr/bin/python3
"""Tests that record real runs, and runs that go wrong."""

import os
import shutil
import sys

import support
from support import Recording, Tool, assert_one_take_per_wake, built, ours, png_header, take_lines


# The longer runs each in a class of their own: CTest runs them side by side.
class CoordinatorKilled(Recording):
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


class EmptyReads(Recording):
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


class Runs(Recording):
    def test_pizza5_takes_n_as_the_programs_read_it(self):
        events = self.record("pizza5", "0x3", 1.5)
        self.assertEqual(sum(1 for e in events if e["event"] == "start"), 4)

    def test_two_runs_draw_two_pictures_by_default(self):
        for n in (2, 3):
            tool = Tool(self, "-s", "1", built("pizza5"), str(n),
                        cwd=self.folder)
            self.assertEqual(tool.wait(), 0, tool.err)
        self.assertEqual(sorted(os.listdir(self.folder)), ["pizza5-2.png", "pizza5-3.png"])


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
                            built(program), "50", cwd=self.folder, prefix=nobody)
                self.assert_failed(tool, verdict)
                self.assertRegex(tool.err, r"only \d+ of 50 students could be created")
                self.assertEqual(ours(), [])


if __name__ == "__main__":
    sys.exit(support.main(globals()))

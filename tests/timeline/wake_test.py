#!/usr/bin/python3
"""The recorder's wakes: in turn over every student, on slots that never
drift, with no burst after a stall; and the fastest rate accepted."""

import sys
import unittest

import support
from support import Recording, load_package


class Students:
    """A run seen by the waker: the students found so far."""

    def __init__(self):
        self.students = []

    def refresh_students(self, now):
        pass


class Schedule(unittest.TestCase):
    """The waker on a clock of the test's own: what load does to a real
    clock, the test does on purpose."""

    stdlib_only = True

    PERIOD = 0.01

    def setUp(self):
        load_package()
        import pizza_timeline.recorder

        self.recorder = pizza_timeline.recorder
        self.run = Students()
        self.killed = []
        self.waker = self.recorder.Waker(self.run, self.PERIOD, "3", kill=self.kill)

    def kill(self, pid, sig):
        if pid < 0:
            raise ProcessLookupError
        self.killed.append(pid)

    def tick(self, now):
        self.waker.tick(now)
        return self.waker.due()

    def test_every_student_in_turn_from_the_first_wake(self):
        self.run.students = [(100, 7)]
        self.tick(0.0)
        self.assertEqual(self.killed, [], "woke before every student was there")
        self.run.students = [(102, 9), (100, 7), (101, 8)]
        now = 0.2
        for _ in range(7):
            now = self.tick(now)
        self.assertEqual(self.killed, [100, 101, 102] * 2 + [100])

    def test_without_a_count_the_first_wake_waits_for_the_students_to_settle(self):
        # A student comes every 0.4 s, within SETTLED of the one before.
        waker = self.recorder.Waker(self.run, self.PERIOD, kill=self.kill)
        for k, now in enumerate((0.0, 0.4, 0.8)):
            self.run.students = [(100 + i, 7 + i) for i in range(k + 1)]
            waker.tick(now)
        self.assertEqual(self.killed, [], "woke while students were still coming")
        for _ in range(100):
            if self.killed:
                break
            now = waker.due()
            waker.tick(now)
        self.assertEqual(self.killed, [100])
        self.assertGreaterEqual(now, 0.8 + self.recorder.Waker.SETTLED)

    def test_no_wake_before_its_slot(self):
        self.run.students = [(100, 7), (101, 8), (102, 9)]
        due = self.tick(0.0)
        self.tick(due - self.PERIOD / 2)
        self.assertEqual(self.killed, [100])
        self.tick(due)
        self.assertEqual(self.killed, [100, 101])

    def test_a_student_that_ended_leaves_the_turn(self):
        self.run.students = [(100, 7), (-1, 8), (102, 9)]
        now = 0.0
        for _ in range(4):
            now = self.tick(now)
        self.assertEqual(self.killed, [100, 102, 100, 102])

    def test_slots_keep_to_the_grid_and_a_stall_sends_no_burst(self):
        self.run.students = [(100, 7), (101, 8), (102, 9)]
        now, ticks = 0.0, []
        for step in range(40):
            ticks.append(now)
            due = self.tick(now)
            # Late by a little, or by a stall of many periods.
            now = due + (0.35 * self.PERIOD if step % 7 else 0) + (0.2 if step == 20 else 0)
        slots, start = self.waker.slots, self.waker.start
        self.assertEqual(len(slots), len(ticks))
        self.assertEqual(slots, sorted(set(slots)), "a slot sent twice")
        for k, (slot, t) in enumerate(zip(slots, ticks)):
            self.assertLessEqual(start + slot * self.PERIOD, t + 1e-9, k)
            self.assertLess(t, start + (slot + 1) * self.PERIOD, k)
        # A wake late by less than a period costs no slot: the k-th wake
        # falls in the k-th slot, but for the stall, which costs the twenty
        # slots it missed and sends one wake for them.
        for k in range(len(slots) - 1):
            self.assertEqual(slots[k + 1] - slots[k], 21 if k == 20 else 1, k)


class Fastest(Recording):
    """One wake a millisecond is the fastest: it is accepted and runs."""

    def test_one_a_millisecond_runs_and_faster_is_refused(self):
        self.record("pizza1", 2, 1, "--wake", "1")
        self.assertTrue([e for e in self.events if e["event"] == "wake"])
        tool = self.start("--wake", "0.9", "-s", "1", support.built("pizza1"), "2")
        self.assertEqual(tool.wait(), 2)
        self.assertIn("--wake: 0.9", tool.err)


if __name__ == "__main__":
    sys.exit(support.main(globals()))

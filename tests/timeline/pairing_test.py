#!/usr/bin/python3
"""Pairing notices with their arrivals from strace's order alone, on small
traces written here: each one shows what the kernel did and what strace's
lag made of it."""

import os
import re
import subprocess
import sys
import unittest

import support
from support import load_package

START = [
    '6 0.000000 execve("\\x2f\\x70", ["\\x70", "\\x32"], 0x0 /* 0 vars */) = 0',
    "6 0.001000 clone(child_stack=NULL, flags=SIGCHLD) = 7",
    "6 0.002000 clone(child_stack=NULL, flags=SIGCHLD) = 8",
]


def kill(pid, t, then=None):
    """A kill of the coordinator; with then, its return in a line of its own."""
    if then is None:
        return [f"{pid} {t:.6f} kill(6, SIGUSR1) = 0"]
    return [
        f"{pid} {t:.6f} kill(6, SIGUSR1 <unfinished ...>",
        (then, f"{pid} {then:.6f} <... kill resumed>) = 0"),
    ]


def arrival(t, sender):
    return [
        f"6 {t:.6f} --- SIGUSR1 {{si_signo=SIGUSR1, si_code=SI_USER, si_pid={sender}, "
        f"si_uid=0}} ---"
    ]


# (what happened, the trace's lines, then for each notice in order: the
# arrival it caused, or "merged").
CASES = [
    # 8's notice is taken by the kernel; 7's kill began before its
    # delivery line and returned after it: it found 8's pending. 7's next
    # notice, called after that line, is the one delivered next.
    (
        "a notice that returns after another's delivery",
        kill(8, 0.010)
        + kill(7, 0.0105, then=0.0115)
        + arrival(0.011, 8)
        + kill(7, 0.013)
        + arrival(0.0135, 7),
        [0.011, "merged", 0.0135],
    ),
    # 8's kill came after the kernel took 7's signal, but before strace
    # wrote its delivery: it made the signal pending anew.
    (
        "a notice between the kernel's delivery and strace's line",
        kill(7, 0.010) + kill(8, 0.0104) + arrival(0.0105, 7) + arrival(0.0108, 8),
        [0.0105, 0.0108],
    ),
    # A notice sent while another was pending and delivered after it.
    (
        "a notice that found one pending",
        kill(7, 0.010)
        + arrival(0.0105, 7)
        + kill(7, 0.020)
        + kill(8, 0.0201)
        + arrival(0.0205, 7)
        + kill(7, 0.030)
        + arrival(0.0305, 7),
        [0.0105, 0.0205, "merged", 0.0305],
    ),
    # Two notices after the last delivery: the first made the signal
    # pending for good, the second found it pending.
    (
        "two notices left pending at the end",
        kill(7, 0.010) + arrival(0.0105, 7) + kill(7, 0.020) + kill(8, 0.0201),
        [0.0105, None, "merged"],
    ),
    # A kill that failed made nothing pending, and found nothing pending.
    (
        "a notice that failed",
        kill(7, 0.010)
        + ["8 0.010200 kill(6, SIGUSR1) = -1 ESRCH (No such process)"]
        + arrival(0.0105, 7),
        [0.0105, None],
    ),
]


def lines_of(parts):
    """The lines in time order, a resumption at its own time."""
    timed = [
        (float(p[0]), p[1]) if isinstance(p, tuple) else (float(p.split()[1]), p) for p in parts
    ]
    return [line + "\n" for _, line in sorted(timed, key=lambda item: item[0])]


class Pairing(unittest.TestCase):
    """Without the kernel's record, pairing keeps to the kernel's rule as
    far as the trace's order tells it."""

    stdlib_only = True

    @classmethod
    def setUpClass(cls):
        cls.pkg = load_package()

    def test_each_case(self):
        from pizza_timeline import summary

        for what, parts, expected in CASES:
            with self.subTest(what):
                run = self.pkg.trace.parse_trace(lines_of(START + parts))
                got = ["merged" if e.merged else e.arrived for e in run.of(self.pkg.events.Notice)]
                self.assertEqual(got, expected)
                self.assertIn(
                    f"merged into a pending notice: {expected.count('merged')}",
                    summary.notice_line(run),
                )


class KernelNotes(unittest.TestCase):
    """Notes of a kernel record that a trace may hold made up: whatever
    they say, the reader ends."""

    stdlib_only = True

    @classmethod
    def setUpClass(cls):
        load_package()
        from pizza_timeline import notes

        cls.notes = notes

    def test_the_programs_exec_is_the_one_after_those_skipped(self):
        # (the kernel's execs, how many to skip): the coordinator's kernel
        # pid, or None where the record holds too few execs.
        for execs, skip, expected in (
            ([100], 0, 100),
            ([50, 100], 1, 100),
            ([50, 60, 100, 200], 2, 100),
            ([100], 1, None),
            ([], 0, None),
        ):
            with self.subTest(execs=execs, skip=skip):
                found = [("kernel", (1, skip))] + [("kexec", (pid,)) for pid in execs]
                view = self.notes.from_notes(found, {}, 6)
                self.assertEqual(view and list(view[0]), expected and [expected])

    def test_a_pid_forked_twice_keeps_its_first_name(self):
        # The kernel's 101 is 6's first child, 7; made up notes say 102
        # (8) forked it too, where the trace has 8 fork 9.
        found = [
            ("kernel", (1, 0)),
            ("kexec", (100,)),
            ("kfork", (100, 101)),
            ("kfork", (100, 102)),
            ("kfork", (102, 101)),
        ]
        inner, _ = self.notes.from_notes(found, {6: [7, 8], 8: [9]}, 6)
        self.assertEqual(inner, {100: 6, 101: 7, 102: 8})

    def test_forks_that_go_round_in_a_circle(self):
        # 6 forks 7 and 7 forks 6, in the trace and in the kernel's notes alike.
        lines = (
            START[:2]
            + ["7 0.001500 clone(child_stack=NULL, flags=SIGCHLD) = 6"]
            + kill(7, 0.010)
            + arrival(0.0105, 7)
            + [
                "#pizza-timeline kernel 1 0",
                "#pizza-timeline kexec 100",
                "#pizza-timeline kfork 100 101",
                "#pizza-timeline kfork 101 100",
                "#pizza-timeline ksend 0.010000 101 100 0",
            ]
        )
        code = (
            "import sys; sys.path.insert(0, sys.argv[1]); "
            "from pizza_timeline.trace import parse_trace; "
            "run = parse_trace(sys.stdin); print(run.kernel)"
        )
        done = subprocess.run(
            [sys.executable, "-c", code, os.path.dirname(support.TOOL)],
            input="".join(line + "\n" for line in lines),
            text=True,
            capture_output=True,
            timeout=60,
        )
        self.assertEqual((done.returncode, done.stderr), (0, ""))


class RunNotes(unittest.TestCase):
    """The kernel's record goes into a kept trace as the run's alone: of a
    send, both ends must be the run's, or the sender the recorder."""

    stdlib_only = True

    def test_a_send_with_a_stranger_at_either_end_is_left_out(self):
        support.load_package()
        from pizza_timeline import notes
        from pizza_timeline.kernel_recorder import run_notes

        # The recorder is 5; the run is 100 and its child 101; 200 and its
        # child 201 are strangers.
        record = notes.Record(
            forks=[(100, 101), (200, 201)],
            execs=[100, 200],
            sends=[
                (1.0, 101, 100, False),
                (2.0, 5, 101, False),
                (3.0, 200, 100, False),
                (4.0, 101, 200, False),
                (5.0, 200, 201, True),
            ],
            arrivals=[(1.5, 100), (5.5, 201)],
            recorder=5,
        )
        self.assertEqual(
            run_notes(record, 100, 0),
            [
                notes.kernel(5, 0),
                notes.kernel_exec(100),
                notes.kernel_fork(100, 101),
                notes.kernel_send(1.0, 101, 100, False),
                notes.kernel_send(2.0, 5, 101, False),
                notes.kernel_arrival(1.5, 100),
            ],
        )


class KeptRecord(unittest.TestCase):
    """A kept trace's kernel record is used only where it agrees with the
    trace's own lines: edited apart from them, it is said so and not used."""

    @classmethod
    def setUpClass(cls):
        cls.pkg = load_package()
        with open(support.fixture("pizza1-2-pause.strace")) as f:
            cls.lines = f.readlines()

    def test_each_edit_apart_from_the_trace(self):
        import pizza_timeline.summary

        lines = self.lines
        forks = [
            i
            for i, line in enumerate(lines)
            if line.startswith("6 ") and re.search(r"clone.*\) = [78]$", line)
        ]
        swapped = list(lines)
        for i, j in ((forks[0], forks[1]), (forks[1], forks[0])):
            swapped[i] = re.sub(r"= [78]$", lines[j].rstrip()[-3:], lines[i].rstrip()) + "\n"
        cases = [
            ("as kept", lines, None),
            # Each student's sends are taken for the other's.
            ("two forks swapped", swapped, "lies outside the call the trace shows for it"),
            (
                "the sends deleted",
                [line for line in lines if "pidfd_send_signal" not in line],
                "it counts 3 sends where the trace shows 0",
            ),
            (
                "a send from outside the run",
                lines + ["#pizza-timeline ksend 1797640626.000000 99999 24367 0\n"],
                "between the run and processes the trace does not show",
            ),
        ]
        for what, edited, why in cases:
            with self.subTest(what):
                run = self.pkg.trace.parse_trace(edited)
                said = pizza_timeline.summary.summary(run)
                self.assertEqual(run.kernel, why is None)
                if why is None:
                    self.assertIn("the kernel's record\n", said)
                else:
                    self.assertIn(why, run.kernel_refused)
                    self.assertIn(
                        "the kernel's record in the trace disagrees with its lines, "
                        "and is not used: " + run.kernel_refused,
                        said,
                    )


if __name__ == "__main__":
    sys.exit(support.main(globals()))

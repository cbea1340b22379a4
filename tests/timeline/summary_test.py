#!/usr/bin/python3
"""The summary of known traces, line by line."""

import sys
import unittest

import support
from support import fixture, load_package

# Three wakes of student 7, which waits in pause(), from recorder 99 and
# one delivery: the third merged, and no student took anything. The
# coordinator sends to a process outside the run.
WAKES = [
    '6 0.000000 execve("\\x2f\\x70", ["\\x70", "\\x31"], 0x0 /* 0 vars */) = 0',
    "6 0.001000 clone(child_stack=NULL, flags=SIGCHLD) = 7",
    "#pizza-timeline recorder 99",
    "7 0.002000 pause( <unfinished ...>",
    "6 0.015000 kill(999, SIGUSR1) = 0",
    "7 0.010500 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=99, si_uid=0} ---",
] + [f"#pizza-timeline wake {t} 7" for t in ("0.010000", "0.020000", "0.021000")]

# A fixture, or none, lines added to it, and its summary but for the last
# line: what the recorder changes in a run, as the benches measure it.
CASES = [
    (
        "pizza2-3-unreported.strace",
        [],
        """\
pizza2 3: 4 processes, 3.0 s recorded
  coordinator  pid 5        ended by the recorder at 3.00 s
  student 0    pid 6          3 takes  ended by the recorder at 3.00 s
  student 1    pid 7          3 takes  ended by the recorder at 3.00 s
  student 2    pid 8          3 takes  ended by the recorder at 3.00 s
pizzas ordered: 2 (coordinator 1, student 1 1)
takes: 9
read, not reported: 1 ended by the recorder
empty reads: 0
notices sent: 9; 9 at the coordinator, merged into a pending notice: 0; \
reached a process outside the run: 0
merges and arrivals: strace's view (no kernel record), a little late""",
    ),
    (
        "pizza3-2.strace",
        [],
        """\
pizza3 2: 3 processes, 3.5 s recorded
  coordinator  pid 16593    killed by SIGUSR1 at 0.00 s
  student 0    pid 16594      2 takes  killed by SIGTERM at 3.50 s
  student 1    pid 16595      2 takes  killed by SIGTERM at 3.50 s
pizzas ordered: 1 (coordinator 1)
takes: 4
empty reads: 0
notices sent: 4; 1 at the coordinator, merged into a pending notice: 0, \
1 sent but not seen arriving, 2 failed, target gone; reached a process outside the run: 0
signals from outside the run: 2
merges and arrivals: strace's view (no kernel record), a little late""",
    ),
    (
        None,
        WAKES,
        """\
p 1: 2 processes, 0.0 s recorded
  coordinator  pid 6        still running when the trace ends
  student 0    pid 7          0 takes  still running when the trace ends
pizzas ordered: 0
takes: 0
empty reads: 0
notices sent: 1; merged into a pending notice: 0; reached a process outside the run: 1
wakes from the recorder: 3; 1 arrived, merged into a pending wake: 1
merges and arrivals: strace's view (no kernel record), a little late""",
    ),
    (
        "pizza1-3-still.strace",
        [],
        """\
pizza1 3: 4 processes, 2.0 s recorded
  coordinator  pid 6        ended by the recorder at 2.00 s
  student 0    pid 7          0 takes  ended by the recorder at 2.00 s
  student 1    pid 8          0 takes  ended by the recorder at 2.00 s
  student 2    pid 9          0 takes  ended by the recorder at 2.00 s
pizzas ordered: 1 (coordinator 1)
takes: 0
empty reads: 0
notices sent: 0; merged into a pending notice: 0; reached a process outside the run: 0
no take: each student waits in pause() for a SIGUSR1 before it reads, and none came; \
wake them with --wake MS
merges and arrivals: the kernel's record""",
    ),
    (
        "pizza4-2-kernel.ktrace",
        ["#pizza-timeline klost 5"],
        """\
pizza4 2: 3 processes, 4.5 s recorded
  coordinator  pid 25033    exited with status 0 at 0.00 s
  student 0    pid 25034      4 takes  ended by the recorder at 4.52 s
  student 1    pid 25035      4 takes  ended by the recorder at 4.52 s
pizzas ordered: 3 (coordinator 1, student 1 1, student 0 1)
takes: 8
empty reads: 2
notices sent: 0; merged into a pending notice: 0; reached a process outside the run: 0
the kernel's record lost 5 events: the picture has holes
merges and arrivals: strace's view (no kernel record), a little late""",
    ),
]


class Summary(unittest.TestCase):
    """Each line of the summary as the trace has it: ends, orders, reads
    not reported, notices, wakes, signals from outside, students that
    wait for a wake and a kernel record that lost events."""

    stdlib_only = True

    def test_each_line_as_the_trace_has_it(self):
        pkg = load_package()
        import pizza_timeline.summary

        for name, added, expected in CASES:
            with self.subTest(name or "wakes"):
                lines = []
                if name:
                    with open(fixture(name)) as f:
                        lines = f.readlines()
                run = pkg.trace.parse_trace(iter(lines + [line + "\n" for line in added]))
                said = pizza_timeline.summary.summary(run).split("\n")
                self.assertEqual(said[:-1], expected.split("\n"))


if __name__ == "__main__":
    sys.exit(support.main(globals()))

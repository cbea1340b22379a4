#!/usr/bin/python3
"""Tests of the trace reader, on recorded traces kept as fixtures."""

import io
import re
import signal
import sys
import unittest

import support
from support import assert_one_take_per_wake, fixture, load_package, take_lines, traces


PIECE_1, PIECE_9 = (1).to_bytes(4, "little"), (9).to_bytes(4, "little")


def hex_text(data):
    """data as strace -xx writes it."""
    return "".join(f"\\x{b:02x}" for b in data)


def child_before_fork(lines):
    """pizza4-3.strace's lines with student 2's read of piece 3, and its
    nbRead and take lines, before the coordinator's clone returns its pid,
    as strace may print them."""
    lines = list(lines)
    read = next(
        i for i, line in enumerate(lines) if line.startswith("16605 ") and 'resumed>"\\x03' in line
    )
    writes = [
        i
        for i, line in enumerate(lines)
        if i > read and line.startswith("16605 ") and " write(1, " in line
    ][:2]
    assert take_lines([lines[i] for i in writes]) == ["student 2 takes piece 3\n"]
    clone = next(i for i, line in enumerate(lines) if line.rstrip().endswith("= 16605"))
    moved = [lines[read].replace("<... read resumed>", "read(3, ")]
    moved += [lines[i] for i in writes]
    for i in sorted([read, *writes], reverse=True):
        del lines[i]
    lines[clone:clone] = moved
    return lines


class Unseekable(io.BytesIO):
    """A stream that cannot be read again, as a pipe."""

    def seekable(self):
        return False


def told(run):
    """All a run says, to compare two readings."""
    return (
        [e.as_dict() for e in run.events],
        [(p.pid, p.who, p.start, p.parent, p.takes) for p in run.processes.values()],
        {pid: list(times) for pid, times in run.read_starts.items()},
        (run.span, run.kernel, run.kernel_refused, run.errors, run.recorder, run.lost),
    )


class Parser(unittest.TestCase):
    """The trace reader on recorded traces kept as fixtures."""

    stdlib_only = True

    @classmethod
    def setUpClass(cls):
        cls.pkg = load_package()
        cls.ev = cls.pkg.events

    def parse(self, name):
        with open(fixture(name)) as f:
            return self.pkg.trace.parse_trace(f)

    def test_pizza3_notices_and_the_coordinator_killed(self):
        run = self.parse("pizza3-2.strace")
        self.assertEqual(
            [(p.pid, p.who) for p in run.processes.values()],
            [(16593, "coordinator"), (16594, "student 0"), (16595, "student 1")],
        )
        # Student 1's first read is split in two lines around other processes' lines.
        self.assertEqual(
            [(e.who, e.piece) for e in run.of(self.ev.Take)],
            [("student 0", 1), ("student 1", 2), ("student 0", 3), ("student 1", 4)],
        )
        notices = run.of(self.ev.Notice)
        self.assertEqual(
            [(e.pid, e.to, e.error) for e in notices],
            [
                (16594, 16593, None),
                (16595, 16593, None),
                (16594, 16593, "ESRCH"),
                (16595, 16593, "ESRCH"),
            ],
        )
        self.assertIsNotNone(notices[0].arrived)
        # The second one came after that delivery, while the coordinator died of it.
        self.assertEqual((notices[1].merged, notices[1].arrived), (None, None))
        end = run.processes[16593].end
        self.assertEqual((end.kind, end.signal), ("killed", "SIGUSR1"))

    def test_pizza4_empty_read_then_order_and_the_read_trace(self):
        run = self.parse("pizza4-3.strace")
        end = run.processes[16602].end
        self.assertEqual((end.kind, end.status), ("exit", 0))
        self.assertEqual(
            [(e.who, e.error) for e in run.of(self.ev.Empty)], [("student 0", "EAGAIN")]
        )
        self.assertEqual(
            [(e.who, e.pizza) for e in run.of(self.ev.Order)],
            [("coordinator", 0), ("student 0", 1)],
        )
        self.assertEqual([e.pieces for e in run.of(self.ev.Delivered)], [list(range(1, 9))] * 2)
        self.assertEqual(
            [(e.piece, e.pizza) for e in run.of(self.ev.Take)],
            [(p, 0) for p in (1, 2, 3, 4, 6, 5, 8, 7)],
        )
        # One nbRead line per read: 4 for each take, -1 for the empty one.
        self.assertEqual(sorted(e.result for e in run.of(self.ev.ReadTrace)), [-1] + [4] * 8)

    def test_a_child_line_before_its_fork_returns(self):
        with open(fixture("pizza4-3.strace")) as f:
            lines = child_before_fork(f)
        run = self.pkg.trace.parse_trace(lines)
        takes = [(e.who, e.piece) for e in run.of(self.ev.Take) if e.pid == 16605]
        self.assertEqual(takes[:1], [("student 2", 3)])
        self.assertEqual(run.processes[16605].takes, len(takes))

    def test_a_file_a_stream_and_lines_read_alike(self):
        # A file is read twice, its forks first; a stream or lines, held.
        cases = {}
        for name in traces():
            with open(fixture(name), "rb") as f:
                cases[name] = f.read()
        with open(fixture("pizza4-3.strace")) as f:
            cases["child before fork"] = "".join(child_before_fork(f)).encode()
        trace = self.pkg.trace
        for name, data in cases.items():
            with self.subTest(name):
                lines = data.decode(errors="replace").splitlines(keepends=True)
                held = told(trace.parse_trace(lines))
                self.assertTrue(held[0])
                self.assertEqual(told(trace.read_trace(io.BytesIO(data))), held)
                self.assertEqual(told(trace.read_trace(Unseekable(data))), held)

    def test_a_kernel_record_read_per_cpu_is_read_in_time_order(self):
        # Each CPU's lines in order, one CPU after another, as a record
        # taken from the kernel's buffer of each CPU would be.
        cpu = re.compile(r" +\S+-\d+ +\[(\d+)\]")
        for name in (n for n in traces() if n.endswith(".ktrace")):
            with self.subTest(name), open(fixture(name)) as f:
                lines = f.readlines()
            by_cpu: dict = {}
            for line in lines[1:]:
                m = cpu.match(line)
                by_cpu.setdefault(m.group(1) if m else "", []).append(line)
            self.assertGreater(len(by_cpu), 1)
            apart = [lines[0]] + [line for key in sorted(by_cpu) for line in by_cpu[key]]
            self.assertNotEqual(apart, lines)
            trace = self.pkg.trace
            # Lines of one time on two CPUs are of no order: nor are their events.
            apart_told, in_order = told(trace.parse_trace(apart)), told(trace.parse_trace(lines))
            self.assertEqual(apart_told[1:], in_order[1:])
            self.assertEqual(
                *(sorted(t[0], key=lambda e: sorted(e.items())) for t in (apart_told, in_order))
            )

    def test_a_send_told_late_comes_in_its_place(self):
        # A send whose call returns after thousands of other lines is told
        # at its own time, before them.
        kernel = self.pkg.kernel_lines

        def line(pid, t, body):
            return f"  p-{pid}  [001] .....  {t:.6f}: {body}\n"

        lines = [
            "#pizza-timeline krecord 1 2 2f70 33\n",
            line(2, 100, "sched_process_fork: comm=p pid=2 child_comm=p child_pid=3"),
            line(3, 100.000001, "sched_process_exec: filename=/p pid=3 old_pid=3"),
            line(3, 100.000002, "sched_process_fork: comm=p pid=3 child_comm=p child_pid=4"),
            line(4, 100.000003, "signal_generate: sig=10 errno=0 code=0 comm=p pid=3 grp=1 res=0"),
        ]
        lines += [line(3, 100.001 + i / 1e6, "sys_pause()") for i in range(3000)]
        lines.append(line(4, 101, "sys_pidfd_send_signal -> 0x0"))
        calls = list(kernel.Calls(kernel.read_record(lines)).build()[0])
        times = [t for _, t, _, _, _ in calls]
        self.assertEqual(times, sorted(times))
        sends = [(pid, t) for pid, t, body, _, _ in calls if body.startswith("pidfd_send_signal")]
        self.assertEqual(sends, [(4, 100.000003)])

    def test_pieces_never_written_cost_linear_time(self):
        # 100,000 takes of a piece no write gave: quadratic matching of
        # pieces to writes would take hours, not seconds. The deadline only
        # stands for "never".
        ordered, take = hex_text(b"pizza ordered!\n"), hex_text(b"student 0 takes piece 9\n")
        n = 100_000
        lines = [
            '5 1.000000 execve("\\x2f\\x70", ["\\x70", "\\x31"], 0x0) = 0',
            "5 1.000001 pipe2([3, 4], 0) = 0",
            f'5 1.000002 write(1, "{ordered}", 15) = 15',
        ]
        lines += [f'5 1.{i + 10:06d} write(4, "{hex_text(PIECE_1)}", 4) = 4' for i in range(n)]
        lines.append("5 2.000000 clone(child_stack=NULL, flags=SIGCHLD) = 6")
        for i in range(n):
            lines.append(f'6 3.{i:06d} read(3, "{hex_text(PIECE_9)}", 4) = 4')
            lines.append(f'6 3.{i:06d} write(1, "{take}", 24) = 24')
        signal.signal(signal.SIGALRM, lambda *_: self.fail("over a minute: not linear"))
        signal.alarm(60)
        try:
            run = self.pkg.trace.parse_trace(lines)
        finally:
            signal.alarm(0)
        takes = run.of(self.ev.Take)
        self.assertEqual((len(takes), {e.pizza for e in takes}), (n, {None}))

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

    def test_signals_held_back_as_each_mask_says(self):
        # All but two real-time signals held, then none; USR1 held to the
        # end, through an unblock that failed.
        lines = [
            '6 0.000000 execve("\\x2f\\x70", ["\\x70", "\\x31"], 0x0 /* 0 vars */) = 0',
            "6 0.001000 rt_sigprocmask(SIG_BLOCK, ~[RTMIN RT_1], [], 8) = 0",
            "6 0.002000 rt_sigprocmask(SIG_SETMASK, [], NULL, 8) = 0",
            "6 0.003000 rt_sigprocmask(SIG_BLOCK, [USR1], [], 8) = 0",
            "6 0.004000 rt_sigprocmask(SIG_UNBLOCK, [USR1], NULL, 8) = -1 EINVAL (Invalid)",
            "6 0.005000 clone(child_stack=NULL, flags=SIGCHLD) = 7",
        ]
        run = self.pkg.trace.parse_trace(line + "\n" for line in lines)
        spans = [(round(e.t, 6), round(e.until, 6), e.pid) for e in run.of(self.ev.Blocked)]
        self.assertEqual(spans, [(0.001, 0.002, 6), (0.003, 0.005, 6)])

    def test_a_piece_read_but_never_reported_is_no_take(self):
        # Student 0 (pid 6) reads piece 2 just before the recorder ends it.
        run = self.parse("pizza2-3-unreported.strace")
        unreported = run.of(self.ev.Unreported)
        self.assertEqual(
            [(e.pid, e.piece, e.why) for e in unreported], [(6, 2, "ended by the recorder")]
        )
        written = take_lines(fixture("pizza2-3-unreported.strace"))
        self.assertEqual(len(run.of(self.ev.Take)), len(written))
        self.assertEqual(sum(p.takes for p in run.processes.values()), len(written))

    def test_wakes_from_the_recorder_land_on_students_one_take_each(self):
        run = self.parse("pizza1-3-wake.strace")
        wakes = run.of(self.ev.Wake)
        self.assertGreaterEqual(len(wakes), 10)
        coordinator = next(iter(run.processes))
        self.assertNotIn(coordinator, {w.pid for w in wakes})
        from_recorder = [
            e for e in run.of(self.ev.Signal) if e.source == "recorder" and e.signal == "SIGUSR1"
        ]
        self.assertEqual(len(from_recorder), sum(1 for w in wakes if w.arrived is not None))
        self.assertTrue(all(e.pid != coordinator for e in from_recorder))
        assert_one_take_per_wake(self, [e.as_dict() for e in run.events])


if __name__ == "__main__":
    sys.exit(support.main(globals()))

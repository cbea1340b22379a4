"""Reads a strace -f -ttt -xx trace of a pizza run into its events.

A trace may hold any bytes: a line that is not strace's is passed over,
and one that is but does not read is an error naming its line.

The parser's parts each follow one thing through the calls: the run's
processes, the pieces through the pipe, and the signals.
"""

import re
import sys
from array import array
from bisect import bisect_right
from collections import deque
from collections.abc import Iterable, Iterator
from itertools import chain
from typing import IO

from . import events as ev
from . import notes
from .events import Process, Run, printable
from .kernel_lines import is_kernel_record, parse_kernel_record
from .pairing import disagreement, pair_signals
from .strace_lines import (
    CALL,
    EXITED,
    KILLED,
    MAX_SPAN,
    SIGNAL,
    TraceError,
    arguments,
    hex_bytes,
    hex_strings,
    integer,
    lines_of,
    read_lines,
    scan,
    split_args,
    within,
)

ORDERED = b"pizza ordered!\n"
DELIVERED = b"pizza delivered!\n"
TAKE_LINE = re.compile(rb"student (-?\d+) takes piece (-?\d+)\n")
READ_LINE = re.compile(rb"nbRead : (-?\d+)\n")


class Lanes:
    """The run's processes: who each is, when it started, and the events
    told of them, in the trace's time from the coordinator's execve."""

    def __init__(self, parents: dict[int, int]) -> None:
        self.events: list[ev.Event] = []
        self.processes: dict[int, Process] = {}
        self.names: dict[int, str] = {}
        self.t0 = 0.0
        self.coordinator: int | None = None
        self.program = self.argument = ""
        # child: parent, of every fork in the trace, known before its lines
        self.parents = parents

    def rel(self, t: float) -> float:
        return round(t - self.t0, 6)

    def who(self, pid: int) -> str:
        return self.names.get(pid, f"process {pid}")

    def emit(self, kind: type, t: float, pid: int, **extra) -> ev.Event:
        e = kind(self.rel(t), pid, self.who(pid), **extra)
        self.events.append(e)
        return e

    def inherited(self, table: dict, pid: int | None):
        seen = set()  # a trace may make a process its own ancestor
        while pid is not None and pid not in seen:
            if pid in table:
                return table[pid]
            seen.add(pid)
            pid = self.parents.get(pid)
        return None

    def started(self, pid: int, t: float, args: str) -> None:
        self.t0 = t
        self.coordinator = pid
        self.names[pid] = "coordinator"
        strings = hex_strings(args)
        # Names to show, as plain text.
        program = strings[0].decode(errors="replace").rsplit("/", 1)[-1] if strings else ""
        self.program = printable(program)
        self.argument = printable(" ".join(s.decode(errors="replace") for s in strings[2:]))
        # Students are numbered in the order the coordinator's forks return.
        students = [child for child, parent in self.parents.items() if parent == pid]
        for i, child in enumerate(students):
            self.names[child] = f"student {i}"
        self.processes[pid] = Process(pid, "coordinator", 0.0)
        self.emit(ev.Start, t, pid)

    def seen(self, pid: int, t: float) -> None:
        if pid not in self.processes:
            # A child's first line may come before its parent's fork returns.
            parent = self.parents.get(pid)
            self.processes[pid] = Process(pid, self.who(pid), self.rel(t), parent)
            self.emit(ev.Start, t, pid, parent=parent)

    def on_clone(
        self, pid: int, t: float, began: float, args: str, child: int, error: str | None
    ) -> None:
        if child > 0 and child not in self.processes:
            self.processes[child] = Process(child, self.who(child), self.rel(t), pid)
            self.emit(ev.Start, t, child, parent=pid)
        elif child > 0:
            self.processes[child].parent = pid

    on_clone3 = on_fork = on_vfork = on_clone


class Pieces:
    """The pieces through the pipe: orders written, reads and their take
    lines, waits before a read, and what the run wrote on standard error."""

    def __init__(self, lanes: Lanes) -> None:
        self.lanes = lanes
        self.pipe: dict[int, tuple[int, int]] = {}  # pid: (read fd, write fd); children inherit
        self.orders: dict[int, ev.Delivered] = {}  # pid: the Delivered it is filling
        self.pizzas = 0
        # When each piece was written, the piece and its pizza.
        self.written = (array("d"), array("q"), array("q"))
        self.reads: dict[int, tuple[float, int]] = {}  # pid: (t, piece) read and not yet reported
        self.read_starts: dict[int, array] = {}
        self.paused: set[int] = set()
        self.errors: list[str] = []

    def on_pipe2(
        self, pid: int, t: float, began: float, args: str, result: int, error: str | None
    ) -> None:
        fds = re.search(r"\[(\d+), (\d+)\]", args)
        if result == 0 and fds:
            self.pipe[pid] = (int(fds.group(1)), int(fds.group(2)))

    on_pipe = on_pipe2

    def on_pause(
        self, pid: int, t: float, began: float, args: str, result: int, error: str | None
    ) -> None:
        # A wait for a signal before the next read: the meal before it ends here.
        starts = self.read_starts.setdefault(pid, array("d"))
        if not starts or starts[-1] != self.lanes.rel(began):  # told at its start already
            starts.append(self.lanes.rel(began))
        self.paused.add(pid)

    def on_read(
        self, pid: int, t: float, began: float, args: str, result: int, error: str | None
    ) -> None:
        pipe = self.lanes.inherited(self.pipe, pid)
        if not pipe or integer(split_args(args)[0], "the fd") != pipe[0]:
            return
        self.read_starts.setdefault(pid, array("d")).append(self.lanes.rel(began))
        data = hex_bytes(args)
        if result == 4 and data and len(data) == 4:
            self.reads[pid] = (t, int.from_bytes(data, "little", signed=True))
        elif result <= 0:
            self.lanes.emit(ev.Empty, t, pid, error=error)

    def on_write(
        self, pid: int, t: float, began: float, args: str, result: int, error: str | None
    ) -> None:
        data = hex_bytes(args) or b""
        fd = integer(split_args(args)[0], "the fd")
        if fd == 2 and result > 0:
            self.errors.append(data[:result].decode(errors="replace").rstrip("\n"))
            return
        if fd == 1 and result > 0:
            self.output(pid, t, data[:result])
            return
        pipe = self.lanes.inherited(self.pipe, pid)
        if pipe and fd == pipe[1] and result == 4 and pid in self.orders:
            piece = int.from_bytes(data, "little", signed=True)
            order = self.orders[pid]
            order.pieces.append(piece)
            # From its call: a reader it wakes may return before it does.
            times, pieces, pizzas = self.written
            times.append(self.lanes.rel(began))
            pieces.append(piece)
            pizzas.append(order.pizza)

    def output(self, pid: int, t: float, data: bytes) -> None:
        lanes = self.lanes
        if data == ORDERED:
            self.orders[pid] = ev.Delivered(
                0, pid, lanes.who(pid), pizza=self.pizzas, ordered=lanes.rel(t)
            )
            lanes.emit(ev.Order, t, pid, pizza=self.pizzas)
            self.pizzas += 1
        elif data == DELIVERED and pid in self.orders:
            order = self.orders.pop(pid)
            order.t = lanes.rel(t)
            lanes.events.append(order)
        elif m := TAKE_LINE.fullmatch(data):
            read = self.reads.pop(pid, None)
            piece = read[1] if read else int(m.group(2))
            lanes.emit(ev.Take, read[0] if read else t, pid, piece=piece)
            lanes.processes[pid].takes += 1
        elif m := READ_LINE.fullmatch(data):
            lanes.emit(ev.ReadTrace, t, pid, result=int(m.group(1)))


class Signals:
    """The signals: notices sent and their targets, deliveries and their
    senders, spans with SIGUSR1 held back, and the recorder's own part."""

    def __init__(self, lanes: Lanes, found_notes: list) -> None:
        self.lanes = lanes
        self.pidfds: dict[int, dict[int, int]] = {}  # pid: {fd: target pid}
        self.blocked: dict[int, float] = {}  # pid: since when it holds SIGUSR1 back
        self.returned: dict[int, float] = {}  # id of a notice: when its call returned
        self.from_recorder: set[tuple[int, str]] = set()  # (pid, signal) the recorder sent
        self.recorder: int | None = None
        self.wakes: list[tuple] = []
        self.same: dict[int, int] = {}  # one int for each pid, however many events name it
        self.ended_at: float | None = None
        for kind, values in found_notes:
            if kind == "recorder":
                self.recorder = values[0]
            elif kind == "wake":
                self.wakes.append(values)
            elif kind == "ended":
                self.ended_at = values[0]

    def delivered(self, pid: int, t: float, name: str, fields: str) -> None:
        info = dict(kv.split("=", 1) for kv in split_args(fields) if "=" in kv)
        sender = integer(info["si_pid"], "si_pid") if "si_pid" in info else None
        if sender in self.lanes.processes:
            source = "run"
        elif sender is not None and sender == self.recorder:
            source = "recorder"
        else:
            source = "outside"
        name = sys.intern(name)  # one string for each name, however many signals
        if sender is not None:
            sender = self.same.setdefault(sender, sender)
        self.lanes.emit(ev.Signal, t, pid, signal=name, sender=sender, source=source)
        if source == "recorder":
            self.from_recorder.add((pid, name))

    def by_recorder(self, pid: int, end: ev.Event | None) -> bool:
        return isinstance(end, ev.Killed) and (pid, end.signal) in self.from_recorder

    def on_pidfd_open(
        self, pid: int, t: float, began: float, args: str, fd: int, error: str | None
    ) -> None:
        if fd >= 0:
            self.pidfds.setdefault(pid, {})[fd] = integer(split_args(args)[0], "the pid")

    def on_rt_sigprocmask(
        self, pid: int, t: float, began: float, args: str, result: int, error: str | None
    ) -> None:
        how, mask = (split_args(args) + ["", ""])[:2]
        if result != 0 or mask == "NULL":
            return
        # ~[...] is every signal but those listed.
        holds = ("USR1" in re.findall(r"\w+", mask)) != mask.startswith("~")
        if how == "SIG_BLOCK" and holds or how == "SIG_SETMASK" and holds:
            self.blocked.setdefault(pid, t)
        elif how == "SIG_UNBLOCK" and holds or how == "SIG_SETMASK" and not holds:
            since = self.blocked.pop(pid, None)
            if since is not None:
                self.lanes.emit(ev.Blocked, since, pid, until=self.lanes.rel(t))

    def notice(
        self,
        pid: int,
        t: float,
        began: float,
        target: int | None,
        sig: str,
        via: str,
        result: int,
        error: str | None,
    ) -> None:
        if target is not None:
            target = self.same.setdefault(target, target)
        e = self.lanes.emit(
            ev.Notice,
            began,
            pid,
            to=target,
            signal=sys.intern(sig),
            via=via,
            error=error if result < 0 else None,
        )
        self.returned[id(e)] = self.lanes.rel(t)

    def on_kill(
        self, pid: int, t: float, began: float, args: str, result: int, error: str | None
    ) -> None:
        target, sig = arguments(args, 2, "kill")[:2]
        self.notice(pid, t, began, integer(target, "the pid"), sig, "kill", result, error)

    def on_pidfd_send_signal(
        self, pid: int, t: float, began: float, args: str, result: int, error: str | None
    ) -> None:
        fd, sig = arguments(args, 2, "pidfd_send_signal")[:2]
        target = (self.lanes.inherited(self.pidfds, pid) or {}).get(integer(fd, "the fd"))
        self.notice(pid, t, began, target, sig, "pidfd_send_signal", result, error)


class Parser:
    """Hands each line to the part that follows what it tells, and ties
    the parts' findings together at the trace's end."""

    def __init__(
        self,
        calls: Iterable[tuple],
        found_notes: list,
        note_lines: list | None = None,
        parents: dict[int, int] | None = None,
    ):
        self.calls = calls  # read once, as they come
        self.notes = found_notes
        self.note_lines = note_lines or [0] * len(found_notes)
        self.lanes = Lanes(parents or {})
        self.pieces = Pieces(self.lanes)
        self.signals = Signals(self.lanes, found_notes)
        self.last: float | None = None
        self.began: dict[int, array] = {}  # pid: when each of its lines began
        self.stamps: dict | None = None  # pid: when its lines begin, for call_ended
        self.handlers = {
            name[3:]: getattr(part, name)
            for part in (self.lanes, self.pieces, self.signals)
            for name in dir(part)
            if name.startswith("on_")
        }

    def run(self) -> "Run | None":
        same: dict[int, int] = {}  # one int for each pid, however many events name it
        for pid, t, body, began, number in self.calls:
            times = self.began.get(pid)
            if times is None:
                same[pid] = pid
                times = self.began[pid] = array("d")
            pid = same[pid]
            times.append(began)
            if self.lanes.coordinator is None:
                call = CALL.match(body)
                if not (call and call.group(1) == "execve" and call.group(3) == "0"):
                    continue
                self.lanes.started(pid, t, call.group(2))
                self.check_notes()
            self.last = t
            try:
                within(t, self.lanes.t0)
                self.line(pid, t, body, began)
            except ValueError as e:
                raise TraceError(number, str(e)) from None
        if self.lanes.coordinator is None:
            return None
        return self.finish()

    def check_notes(self) -> None:
        """Refuses a note whose time no run lasts to: the first in the trace."""
        first: tuple[int, str] | None = None
        for (kind, values), number in zip(self.notes, self.note_lines):
            if kind in notes.GROUPED:
                told: Iterable = zip(values.columns[0], values.numbers)
            elif kind in ("wake", "ended", "ksend", "karrive"):
                told = [(values[0], number)]
            else:
                continue
            for t, line in told:
                if abs(t - self.lanes.t0) < MAX_SPAN or first is not None and first[0] <= line:
                    continue
                try:
                    within(t, self.lanes.t0)
                except ValueError as e:
                    first = (line, str(e))
        if first is not None:
            raise TraceError(*first)

    def line(self, pid: int, t: float, body: str, began: float) -> None:
        self.lanes.seen(pid, t)
        call = CALL.match(body)
        if call:
            name, args, result, error = call.groups()
            handler = self.handlers.get(name)
            if handler and result != "?":
                handler(pid, t, began, args, integer(result, "the result"), error)
            elif name == "pause":  # it ends when a signal comes, with "= ?"
                self.pieces.on_pause(pid, t, began, args, -1, error)
        elif m := SIGNAL.match(body):
            self.signals.delivered(pid, t, m.group(1), m.group(2))
        elif m := EXITED.match(body):
            self.ended(pid, self.lanes.emit(ev.Exit, t, pid, status=int(m.group(1))))
        elif m := KILLED.match(body):
            self.ended(pid, self.lanes.emit(ev.Killed, t, pid, signal=m.group(1)))

    def ended(self, pid: int, end: ev.Event) -> None:
        self.lanes.processes[pid].end = end
        read = self.pieces.reads.pop(pid, None)
        if read:
            self.unreported(pid, read, end)

    def unreported(self, pid: int, read: tuple[float, int], end: ev.Event) -> None:
        t, piece = read
        if (
            isinstance(end, ev.Ended)
            or getattr(end, "by_recorder", False)
            or self.signals.by_recorder(pid, end)
        ):
            why = "ended by the recorder"
        else:
            why = "the process ended"
        self.lanes.emit(ev.Unreported, t, pid, piece=piece, why=why)

    def finish(self) -> Run:
        lanes, pieces, signals = self.lanes, self.pieces, self.signals
        assert self.last is not None, "finished before the coordinator started"
        last = self.last
        end = signals.ended_at if signals.ended_at is not None else last
        for pid, p in lanes.processes.items():
            if p.end is None and signals.ended_at is not None:
                self.ended(pid, lanes.emit(ev.Ended, end, pid))
            elif p.end is None and pid in pieces.reads:
                t, piece = pieces.reads.pop(pid)
                lanes.emit(ev.Unreported, t, pid, piece=piece, why="still running")
        for p in lanes.processes.values():
            if isinstance(p.end, ev.Killed) and signals.by_recorder(p.pid, p.end):
                p.end.by_recorder = True
        for pid, since in signals.blocked.items():
            stop = lanes.processes[pid].end
            lanes.emit(ev.Blocked, since, pid, until=stop.t if stop else lanes.rel(end))
        for t, target in signals.wakes:
            if lanes.t0 <= t and target in lanes.processes:
                lanes.emit(ev.Wake, t, target)
        lanes.events.sort(key=lambda e: e.t)
        children: dict[int, list[int]] = {}
        for child, parent in lanes.parents.items():
            children.setdefault(parent, []).append(child)
        view = notes.from_notes(self.notes, children, lanes.coordinator)
        refused = view and disagreement(lanes.events, view, lanes.rel, self.call_ended)
        if refused:
            view = None
        pair_signals(lanes.events, signals.recorder, signals.returned, view, lanes.rel)
        match_pizzas(lanes.events, zip(*pieces.written))
        return Run(
            lanes.events,
            lanes.processes,
            lanes.rel(max(end, last)),
            lanes.program,
            lanes.argument,
            pieces.errors,
            pieces.read_starts,
            kernel=view is not None,
            kernel_refused=refused or None,
            paused=pieces.paused,
        )

    def call_ended(self, e: ev.Event) -> float:
        """When a send's call had ended at the latest: its sender's next
        line; for a wake, the recorder's next wake."""
        # Kept in the trace's clock, each looked up in the run's.
        rel = self.lanes.rel
        if self.stamps is None:
            self.stamps = {"recorder": array("d", sorted(t for t, _ in self.signals.wakes))}
        key = "recorder" if isinstance(e, ev.Wake) else e.pid
        times = self.stamps.get(key)
        if times is None:
            times = self.stamps[key] = array("d", sorted(self.began.pop(e.pid, ())))
        after = self.signals.returned.get(id(e), e.t)
        i = bisect_right(times, after, key=rel)
        return rel(times[i]) if i < len(times) else float("inf")


def match_pizzas(events: list, written: Iterable[tuple[float, int, int]]) -> None:
    """Tells each piece read which order it came from: the pipe hands pieces
    out in the order written, and a read that a write woke ends after it.
    So a read's piece is the earliest write of that piece not yet read."""
    by_piece: dict[int, deque[tuple[float, int]]] = {}
    for t, piece, pizza in sorted(written):
        by_piece.setdefault(piece, deque()).append((t, pizza))
    for e in events:
        if not isinstance(e, (ev.Take, ev.Unreported)):
            continue
        waiting = by_piece.get(e.piece)
        if waiting and waiting[0][0] <= e.t:
            e.pizza = waiting.popleft()[1]


def parse_trace(lines: Iterable[str]) -> Run | None:
    """The run's events, or None if the program never started; TraceError
    names a line that does not read."""
    lines = iter(lines)
    first = next(lines, None)
    if first is None:
        return None
    if is_kernel_record(first):
        return parse_kernel_record(chain([first], lines))
    held = [first, *lines]  # read twice: its forks first
    return parse_strace(held, held)


def parse_strace(first: Iterable[str], again: Iterable[str]) -> Run | None:
    """A strace trace read twice: for its forks and notes, which tell who
    each process is before its lines come, then for its calls."""
    found_notes: list[tuple[str, tuple]] = []
    note_lines: list[int] = []
    parents = scan(first, found_notes, note_lines)
    return Parser(read_lines(again), found_notes, note_lines, parents).run()


def read_trace(f: IO[bytes]) -> Run | None:
    """parse_trace of a trace read as a stream of bytes: a file that can be
    read again is read in two passes, and not held."""
    try:
        start = f.tell() if f.seekable() else -1
    except OSError:
        start = -1
    if start < 0:
        return parse_trace(lines_of(f))
    lines = lines_of(f)
    first = next(lines, None)
    if first is None:
        return None
    if is_kernel_record(first):
        return parse_kernel_record(chain([first], lines))

    def again() -> Iterator[str]:
        f.seek(start)
        yield from lines_of(f)

    return parse_strace(chain([first], lines), again())

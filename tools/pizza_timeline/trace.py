"""Reads a strace -f -ttt -xx trace of a pizza run into its events.

A trace may hold any bytes: a line that is not strace's is passed over,
and one that is but does not read is an error naming its line.
"""

import re
from collections import deque
from collections.abc import Iterable, Iterator
from typing import BinaryIO

from . import events as ev
from .events import Process, Run, printable
from . import notes
from .pairing import pair_signals

# Far above any line the recorder's strace writes (its longest, an execve
# of a long path and two whole arguments, stays under 1.1 MB); refused
# before it is held.
MAX_LINE = 4 << 20
# Digits bounded, so that no number is too long for int() or float().
LINE = re.compile(r"(\d{1,10}) +(\d{1,12}\.\d{1,9}) (.*)")
CALL = re.compile(r"(\w+)\((.*)\) += (-?\d{1,20}|\?|0x[0-9a-f]{1,16})(?: (E\w+))?")
UNFINISHED = re.compile(r"(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"<\.\.\. (\w+) resumed>(.*)")
SIGNAL = re.compile(r"--- (SIG\w+) \{(.*)\} ---")
EXITED = re.compile(r"\+\+\+ exited with (\d{1,3}) \+\+\+")
KILLED = re.compile(r"\+\+\+ killed by (SIG\w+)(?: \(core dumped\))? \+\+\+")
BUFFER = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')
FORKED = re.compile(r"(?:clone3?|v?fork)\(.*\) += (\d{1,10})$")

ORDERED = b"pizza ordered!\n"
DELIVERED = b"pizza delivered!\n"
TAKE_LINE = re.compile(rb"student (-?\d+) takes piece (-?\d+)\n")
READ_LINE = re.compile(rb"nbRead : (-?\d+)\n")


class TraceError(Exception):
    """A line that strace would not write: its number and why."""

    def __init__(self, number: int, why: str):
        super().__init__(f"line {number}: {why}")
        self.number = number


def hex_strings(text: str) -> list[bytes]:
    return [bytes.fromhex(s.replace("\\x", "")) for s in BUFFER.findall(text)]


def hex_bytes(text: str) -> bytes | None:
    found = BUFFER.search(text)
    return bytes.fromhex(found.group(1).replace("\\x", "")) if found else None


def split_args(text: str) -> list[str]:
    return [a.strip() for a in text.split(",")]


def integer(text: str, what: str) -> int:
    """A decimal or 0x number as strace prints it; ValueError names what."""
    text = text.strip()
    body = text[1:] if text.startswith("-") else text
    if body.startswith("0x") and 2 < len(body) <= 18:
        try:
            return int(text, 16)
        except ValueError:
            pass
    elif body.isdigit() and len(body) <= 20:
        return int(text)
    raise ValueError(f"{what} '{text[:40]}' is not a number")


def arguments(text: str, count: int, call: str) -> list[str]:
    found = split_args(text)
    if len(found) < count:
        raise ValueError(f"{call} needs {count} arguments")
    return found


def lines_of(f: BinaryIO) -> Iterator[str]:
    """The lines of a trace read as a stream, none held longer than MAX_LINE.
    strace writes ASCII: another byte is shown, not trusted."""
    number = 0
    while True:
        line = f.readline(MAX_LINE + 1)
        if not line:
            return
        number += 1
        if len(line) > MAX_LINE:
            raise TraceError(number, f"longer than {MAX_LINE} bytes: not a strace line")
        yield line.decode("utf-8", "replace")


def read_lines(lines: Iterable[str], found_notes: list) -> Iterator[tuple]:
    """Yields (pid, t, body, began, number) with each interrupted call joined
    to its resumption: t is when it returned, began when it was called."""
    pending = {}
    for number, line in enumerate(lines, 1):
        if len(line) > MAX_LINE:
            raise TraceError(number, f"longer than {MAX_LINE} bytes: not a strace line")
        line = line.rstrip("\n")
        try:
            note = notes.parse(line)
        except ValueError as e:
            raise TraceError(number, str(e)) from None
        if note:
            found_notes.append(note)
            continue
        found = LINE.match(line)
        if not found:
            continue
        pid, t, body = int(found.group(1)), float(found.group(2)), found.group(3)
        unfinished = UNFINISHED.match(body)
        if unfinished:
            pending[pid] = (t, unfinished.group(1) + "(" + unfinished.group(2))
            if unfinished.group(1) == "pause":
                # A wait is told by its start: the last may never end.
                yield pid, t, "pause() = ?", t, number
            continue
        resumed = RESUMED.match(body)
        if resumed:
            began, head = pending.pop(pid, (t, resumed.group(1) + "("))
            yield pid, t, head + resumed.group(2), began, number
            continue
        yield pid, t, body, t, number


class Parser:
    def __init__(self, calls: list, found_notes: list):
        self.calls = calls
        self.events = []
        self.processes = {}
        self.names = {}
        self.t0 = None
        self.last = None
        self.coordinator = None
        self.pipe = {}	# pid: (read fd, write fd); children inherit
        self.pidfds = {}	# pid: {fd: target pid}
        self.orders = {}	# pid: the Delivered it is filling
        self.pizzas = 0
        self.written = []	# (t, piece, pizza) of each piece written
        self.reads = {}	# pid: (t, piece) read and not yet reported
        self.read_starts = {}
        self.blocked = {}	# pid: since when it holds SIGUSR1 back
        self.paused = set()
        self.errors = []
        self.returned = {}	# id of a notice: when its call returned
        self.from_recorder = set()	# (pid, signal) the recorder sent
        self.recorder = None
        self.wakes = []
        self.ended_at = None
        self.notes = found_notes
        for kind, values in found_notes:
            if kind == "recorder":
                self.recorder = values[0]
            elif kind == "wake":
                self.wakes.append(values)
            elif kind == "ended":
                self.ended_at = values[0]
        self.parents = {}
        for pid, _, body, _, _ in calls:
            forked = FORKED.match(body)
            if forked:
                self.parents[int(forked.group(1))] = pid

    def rel(self, t: float) -> float:
        return round(t - self.t0, 6)

    def who(self, pid: int) -> str:
        return self.names.get(pid, f"process {pid}")

    def emit(self, kind: type, t: float, pid: int, **extra) -> ev.Event:
        e = kind(self.rel(t), pid, self.who(pid), **extra)
        self.events.append(e)
        return e

    def inherited(self, table: dict, pid: int | None):
        seen = set()	# a trace may make a process its own ancestor
        while pid is not None and pid not in seen:
            if pid in table:
                return table[pid]
            seen.add(pid)
            pid = self.parents.get(pid)
        return None

    def run(self) -> "Run | None":
        for pid, t, body, began, number in self.calls:
            if self.coordinator is None:
                call = CALL.match(body)
                if not (call and call.group(1) == "execve" and call.group(3) == "0"):
                    continue
                self.started(pid, t, call.group(2))
            self.last = t
            try:
                self.line(pid, t, body, began)
            except ValueError as e:
                raise TraceError(number, str(e)) from None
        if self.coordinator is None:
            return None
        return self.finish()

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

    def line(self, pid: int, t: float, body: str, began: float) -> None:
        if pid not in self.processes:
            # A child's first line may come before its parent's fork returns.
            parent = self.parents.get(pid)
            self.processes[pid] = Process(pid, self.who(pid), self.rel(t), parent)
            self.emit(ev.Start, t, pid, parent=parent)
        call = CALL.match(body)
        if call:
            name, args, result, error = call.groups()
            handler = getattr(self, "on_" + name, None)
            if handler and result != "?":
                handler(pid, t, began, args, integer(result, "the result"), error)
            elif name == "pause":	# it ends when a signal comes, with "= ?"
                self.on_pause(pid, t, began, args, -1, error)
        elif m := SIGNAL.match(body):
            info = dict(kv.split("=", 1) for kv in split_args(m.group(2)) if "=" in kv)
            sender = integer(info["si_pid"], "si_pid") if "si_pid" in info else None
            if sender in self.processes:
                source = "run"
            elif sender is not None and sender == self.recorder:
                source = "recorder"
            else:
                source = "outside"
            self.emit(ev.Signal, t, pid, signal=m.group(1), sender=sender, source=source)
            if source == "recorder":
                self.from_recorder.add((pid, m.group(1)))
        elif m := EXITED.match(body):
            self.ended(pid, self.emit(ev.Exit, t, pid, status=int(m.group(1))))
        elif m := KILLED.match(body):
            self.ended(pid, self.emit(ev.Killed, t, pid, signal=m.group(1)))

    def ended(self, pid: int, end: ev.Event) -> None:
        self.processes[pid].end = end
        read = self.reads.pop(pid, None)
        if read:
            self.unreported(pid, read, end)

    def unreported(self, pid: int, read: tuple[float, int], end: ev.Event) -> None:
        t, piece = read
        if isinstance(end, ev.Ended) or getattr(end, "by_recorder", False) \
                or self.by_recorder(pid, end):
            why = "ended by the recorder"
        else:
            why = "the process ended"
        self.emit(ev.Unreported, t, pid, piece=piece, why=why)

    def by_recorder(self, pid: int, end: ev.Event | None) -> bool:
        return isinstance(end, ev.Killed) and (pid, end.signal) in self.from_recorder

    def on_clone(self, pid: int, t: float, began: float, args: str, child: int,
                 error: str | None) -> None:
        if child > 0 and child not in self.processes:
            self.processes[child] = Process(child, self.who(child), self.rel(t), pid)
            self.emit(ev.Start, t, child, parent=pid)
        elif child > 0:
            self.processes[child].parent = pid

    on_clone3 = on_fork = on_vfork = on_clone

    def on_pipe2(self, pid: int, t: float, began: float, args: str, result: int,
                 error: str | None) -> None:
        fds = re.search(r"\[(\d+), (\d+)\]", args)
        if result == 0 and fds:
            self.pipe[pid] = (int(fds.group(1)), int(fds.group(2)))

    on_pipe = on_pipe2

    def on_pidfd_open(self, pid: int, t: float, began: float, args: str, fd: int,
                      error: str | None) -> None:
        if fd >= 0:
            self.pidfds.setdefault(pid, {})[fd] = integer(split_args(args)[0], "the pid")

    def on_pause(self, pid: int, t: float, began: float, args: str, result: int,
                 error: str | None) -> None:
        # A wait for a signal before the next read: the meal before it ends here.
        starts = self.read_starts.setdefault(pid, [])
        if not starts or starts[-1] != self.rel(began):	# told at its start already
            starts.append(self.rel(began))
        self.paused.add(pid)

    def on_rt_sigprocmask(self, pid: int, t: float, began: float, args: str, result: int,
                          error: str | None) -> None:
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
                self.emit(ev.Blocked, since, pid, until=self.rel(t))

    def on_read(self, pid: int, t: float, began: float, args: str, result: int,
                error: str | None) -> None:
        pipe = self.inherited(self.pipe, pid)
        if not pipe or integer(split_args(args)[0], "the fd") != pipe[0]:
            return
        self.read_starts.setdefault(pid, []).append(self.rel(began))
        data = hex_bytes(args)
        if result == 4 and data and len(data) == 4:
            self.reads[pid] = (t, int.from_bytes(data, "little", signed=True))
        elif result <= 0:
            self.emit(ev.Empty, t, pid, error=error)

    def on_write(self, pid: int, t: float, began: float, args: str, result: int,
                 error: str | None) -> None:
        data = hex_bytes(args) or b""
        fd = integer(split_args(args)[0], "the fd")
        if fd == 2 and result > 0:
            self.errors.append(data[:result].decode(errors="replace").rstrip("\n"))
            return
        if fd == 1 and result > 0:
            self.output(pid, t, data[:result])
            return
        pipe = self.inherited(self.pipe, pid)
        if pipe and fd == pipe[1] and result == 4 and pid in self.orders:
            piece = int.from_bytes(data, "little", signed=True)
            order = self.orders[pid]
            order.pieces.append(piece)
            # From its call: a reader it wakes may return before it does.
            self.written.append((self.rel(began), piece, order.pizza))

    def output(self, pid: int, t: float, data: bytes) -> None:
        if data == ORDERED:
            self.orders[pid] = ev.Delivered(0, pid, self.who(pid), pizza=self.pizzas,
                                            ordered=self.rel(t))
            self.emit(ev.Order, t, pid, pizza=self.pizzas)
            self.pizzas += 1
        elif data == DELIVERED and pid in self.orders:
            order = self.orders.pop(pid)
            order.t = self.rel(t)
            self.events.append(order)
        elif m := TAKE_LINE.fullmatch(data):
            read = self.reads.pop(pid, None)
            piece = read[1] if read else int(m.group(2))
            self.emit(ev.Take, read[0] if read else t, pid, piece=piece)
            self.processes[pid].takes += 1
        elif m := READ_LINE.fullmatch(data):
            self.emit(ev.ReadTrace, t, pid, result=int(m.group(1)))

    def notice(self, pid: int, t: float, began: float, target: int | None, sig: str,
               via: str, result: int, error: str | None) -> None:
        e = self.emit(ev.Notice, began, pid, to=target, signal=sig, via=via,
                      error=error if result < 0 else None)
        self.returned[id(e)] = self.rel(t)

    def on_kill(self, pid: int, t: float, began: float, args: str, result: int,
                error: str | None) -> None:
        target, sig = arguments(args, 2, "kill")[:2]
        self.notice(pid, t, began, integer(target, "the pid"), sig, "kill", result, error)

    def on_pidfd_send_signal(self, pid: int, t: float, began: float, args: str, result: int,
                             error: str | None) -> None:
        fd, sig = arguments(args, 2, "pidfd_send_signal")[:2]
        target = (self.inherited(self.pidfds, pid) or {}).get(integer(fd, "the fd"))
        self.notice(pid, t, began, target, sig, "pidfd_send_signal", result, error)

    def finish(self) -> Run:
        end = self.ended_at if self.ended_at is not None else self.last
        for pid, p in self.processes.items():
            if p.end is None and self.ended_at is not None:
                self.ended(pid, self.emit(ev.Ended, end, pid))
            elif p.end is None and pid in self.reads:
                t, piece = self.reads.pop(pid)
                self.emit(ev.Unreported, t, pid, piece=piece, why="still running")
        for p in self.processes.values():
            if self.by_recorder(p.pid, p.end):
                p.end.by_recorder = True
        for pid, since in self.blocked.items():
            stop = self.processes[pid].end
            self.emit(ev.Blocked, since, pid, until=stop.t if stop else self.rel(end))
        for t, target in self.wakes:
            if self.t0 <= t and target in self.processes:
                self.emit(ev.Wake, t, target)
        self.events.sort(key=lambda e: e.t)
        children = {}
        for child, parent in self.parents.items():
            children.setdefault(parent, []).append(child)
        view = notes.from_notes(self.notes, children, self.coordinator)
        pair_signals(self.events, self.recorder, self.returned, view, self.rel)
        match_pizzas(self.events, self.written)
        return Run(self.events, self.processes, self.rel(max(end, self.last)),
                   self.program, self.argument, self.errors, self.read_starts,
                   kernel=view is not None, paused=self.paused)


def match_pizzas(events: list, written: list) -> None:
    """Tells each piece read which order it came from: the pipe hands pieces
    out in the order written, and a read that a write woke ends after it.
    So a read's piece is the earliest write of that piece not yet read."""
    by_piece = {}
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
    found_notes = []
    calls = list(read_lines(lines, found_notes))
    return Parser(calls, found_notes).run()


def read_trace(f: BinaryIO) -> Run | None:
    """parse_trace of a trace read as a stream of bytes."""
    return parse_trace(lines_of(f))

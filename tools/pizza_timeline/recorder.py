"""What every recorder shares: the recording it gives, the run's
processes as /proc shows them, and the waker that signals its students.

A recorder runs the program for a while, ends it, and gives a Recorded:
its record as --keep-trace keeps it, read into the run's events by
Recorded.run(), as --from-trace reads it again.
"""

import os
import signal
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import IO

from .events import Run
from .trace import read_trace

REFRESH = 0.1  # seconds between looks at who is in the run
END_GRACE = 5.0  # seconds the run gets to end on SIGTERM before SIGKILL
LOOK = 0.05  # seconds between looks at the run while recording


def processes() -> dict[int, tuple[int, str, int]]:
    """pid: (ppid, state, innermost pid) of every process. Read as bytes:
    a process name may hold any of them."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status", "rb") as f:
                status = f.read()
        except OSError:
            continue
        fields: dict[bytes, bytes] = {}
        for line in status.splitlines():
            key, tab, value = line.partition(b":\t")
            if tab:
                fields[key] = value
        try:
            ppid = int(fields[b"PPid"])
            inner = int(fields.get(b"NSpid", entry.encode()).split()[-1])
        except (KeyError, ValueError, IndexError):
            continue
        table[int(entry)] = (ppid, fields.get(b"State", b"?")[:1].decode("ascii", "replace"), inner)
    return table


def comm(pid: int) -> bytes:
    try:
        with open(f"/proc/{pid}/comm", "rb") as f:
            return f.read().strip()
    except OSError:
        return b""


def send(pids: list[int], sig: int) -> None:
    """Signals each of pids that still exists."""
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def reap() -> bool:
    """Reaps one ended child, if there is one."""
    try:
        return os.waitpid(-1, os.WNOHANG)[0] != 0
    except ChildProcessError:
        return False


def descendants(table: dict, roots: list[int]) -> list[int]:
    children: dict[int, list[int]] = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


@dataclass
class Recorded:
    """What a recording gives: the trace, rewound, and how it ended."""

    trace: IO[bytes]
    contained: bool
    died: bool  # the recorder's tracer ended before it was asked to
    forced: bool  # the run had to be killed
    complaints: list = field(default_factory=list)  # lines of the tools that held the run

    def run(self) -> Run | None:
        """The run's events, or None if the program never started;
        TraceError names a line that does not read."""
        return read_trace(self.trace)


def students_asked(n: str) -> int | None:
    """N as the programs read it (strtol, base 0), or None past an int."""
    base = 16 if n[:2].lower() == "0x" else 8 if n.startswith("0") and len(n) > 1 else 10
    try:
        value = int(n, base)
    except ValueError:
        return None
    return value if value < 1 << 31 else None


class Waker:
    """Sends SIGUSR1 to the run's students in turn, one every period.

    The first wake waits until every student asked for exists (or their
    number has stopped growing: some forks failed), so that each is woken
    as often as the others. Wakes keep to slots on a fixed grid from the
    first one, so that the schedule never drifts: a late wake goes at
    once, but the slots a stall made it miss are skipped, not sent in a
    burst that would only merge at its targets.
    """

    SETTLED = 0.5  # seconds without a new student that end the wait for more

    def __init__(
        self,
        recording,
        period: float,
        asked: str | None = None,
        kill: Callable[[int, int], None] = os.kill,
    ) -> None:
        self.recording = recording
        self.period = period
        self.asked = None if asked is None else students_asked(asked)
        self.kill = kill
        self.turn = 0
        self.start: float | None = None  # the first slot's time, once every student is there
        self.next = float("-inf")
        self.students: list[tuple[int, int]] = []  # (host pid, trace pid), in fork order
        self.grew: float | None = None  # when a student was last found
        self.sent: list[tuple[float, int]] = []  # (wall time, trace pid of the target)
        self.slots: list[int] = []  # the slot of each wake sent, counted from the first

    def due(self) -> float:
        return self.next

    def ready(self, now: float) -> bool:
        self.recording.refresh_students(now)
        found = self.recording.students
        if self.grew is None or len(found) != len(self.students):
            self.grew = now
        # A namespace numbers its processes in the order they are forked.
        self.students = sorted(found, key=lambda s: s[1])
        if not self.students:
            return False
        return (
            self.asked is not None and len(self.students) >= self.asked
        ) or now - self.grew >= self.SETTLED

    def tick(self, now: float) -> None:
        if now < self.next:
            return
        if self.start is None:
            if not self.ready(now):
                self.next = now + REFRESH
                return
            self.start = now
        slot = int((now - self.start) / self.period)
        while self.students:
            host, inner = self.students[self.turn % len(self.students)]
            sent = time.time()  # before the kill, so never after its arrival
            try:
                self.kill(host, signal.SIGUSR1)
            except ProcessLookupError:
                self.students.remove((host, inner))  # it ended: the turn goes on without it
                continue
            self.turn += 1
            self.sent.append((sent, inner))
            self.slots.append(slot)
            break
        self.next = self.start + (slot + 1) * self.period

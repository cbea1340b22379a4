"""The events of a run: one record per kind, written out as JSON Lines;
the run that holds them, and how text from a trace is shown.

Every field of the event records is a key of the events file, documented
in pizza-timeline(1); nothing else is written.
"""

import re
from bisect import bisect_right
from dataclasses import dataclass, field, fields


@dataclass(slots=True)
class Event:
    t: float  # seconds since the coordinator's execve
    pid: int
    who: str

    kind = "event"

    def as_dict(self):
        out = {"t": self.t, "pid": self.pid, "who": self.who, "event": self.kind}
        for f in fields(self)[3:]:
            value = getattr(self, f.name)
            if value is not None:
                out[f.metadata.get("key", f.name)] = value
        return out


@dataclass(slots=True)
class Start(Event):
    parent: int | None = None
    kind = "start"


@dataclass(slots=True)
class Piece(Event):
    """A piece read: the fields a take and a read not reported share."""

    piece: int = 0
    pizza: int | None = None


@dataclass(slots=True)
class Take(Piece):
    """A piece read and reported by its take line."""

    kind = "take"


@dataclass(slots=True)
class Unreported(Piece):
    """A piece read whose take line never came."""

    why: str = ""
    kind = "unreported"


@dataclass(slots=True)
class Empty(Event):
    """A read that came back without a piece."""

    error: str | None = None
    kind = "empty"


@dataclass(slots=True)
class ReadTrace(Event):
    """An "nbRead : %d" line: the result of the read just before."""

    result: int = 0
    kind = "read_trace"


@dataclass(slots=True)
class Order(Event):
    pizza: int = 0
    kind = "order"


@dataclass(slots=True)
class Delivered(Event):
    pizza: int = 0
    ordered: float = 0.0  # when its "pizza ordered!" line was written
    pieces: list = field(default_factory=list)
    kind = "delivered"


@dataclass(slots=True)
class Sent(Event):
    """A signal sent: what a notice and a wake share."""

    arrived: float | None = None  # when the signal it made pending was delivered
    merged: bool | None = None  # found the same signal pending at its target


@dataclass(slots=True)
class Notice(Sent):
    """A signal sent by a process of the run."""

    to: int | None = None
    signal: str = ""
    via: str = "kill"
    error: str | None = None
    kind = "notice"


@dataclass(slots=True)
class Wake(Sent):
    """A SIGUSR1 that the recorder sent (--wake); pid is its target."""

    kind = "wake"


@dataclass(slots=True)
class Blocked(Event):
    """A span in which the process held SIGUSR1 back (rt_sigprocmask)."""

    until: float = 0.0
    kind = "blocked"


@dataclass(slots=True)
class Signal(Event):
    """A signal delivered to a process."""

    signal: str = ""
    sender: int | None = field(default=None, metadata={"key": "from"})
    source: str = "run"  # run, recorder or outside
    kind = "signal"


@dataclass(slots=True)
class Exit(Event):
    status: int = 0
    kind = "exit"


@dataclass(slots=True)
class Killed(Event):
    signal: str = ""
    by_recorder: bool | None = None
    kind = "killed"


@dataclass(slots=True)
class Ended(Event):
    """A process still running when the trace stops, ended by the recorder."""

    kind = "ended"


KINDS = [
    Start,
    Take,
    Unreported,
    Empty,
    ReadTrace,
    Order,
    Delivered,
    Notice,
    Wake,
    Blocked,
    Signal,
    Exit,
    Killed,
    Ended,
]


def keys_of(kind):
    """The keys an event of this kind may have, for the manual and its test."""
    return ["t", "pid", "who", "event"] + [f.metadata.get("key", f.name) for f in fields(kind)[3:]]


@dataclass(slots=True)
class Process:
    pid: int
    who: str
    start: float
    parent: int | None = None
    end: Event | None = None
    takes: int = 0


@dataclass(slots=True)
class Run:
    events: list  # Event, in time order
    processes: dict  # pid: Process, in order of start
    span: float  # seconds from the coordinator's execve to the trace's last line
    program: str = ""
    argument: str = ""
    errors: list = field(default_factory=list)  # lines the run wrote on standard error
    read_starts: dict = field(default_factory=dict)  # pid: times its reads, or waits, began
    kernel: bool = False  # merges and arrivals as the kernel recorded them
    kernel_refused: str | None = None  # why the kernel's record kept was not used
    paused: set = field(default_factory=set)  # pids seen waiting in pause()
    recorder: str = "strace"  # or "kernel", whose tracepoints alone recorded it
    lost: int = 0  # events the kernel's record lost

    @property
    def title(self) -> str:
        return f"{self.program} {self.argument}".strip()

    def of(self, kind: type) -> list:
        return [e for e in self.events if isinstance(e, kind)]

    def unended(self) -> list[Process]:
        return [p for p in self.processes.values() if p.end is None]

    def next_read(self, pid: int, t: float) -> float | None:
        starts = self.read_starts.get(pid, [])
        i = bisect_right(starts, t)
        return starts[i] if i < len(starts) else None


# Control characters, C0, DEL and C1: a trace may hold any, and a terminal
# would obey them.
CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def printable(text: str) -> str:
    """text with each control character shown as \\xNN."""
    return CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", text)

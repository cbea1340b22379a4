"""The events of a run: one record per kind, written out as JSON Lines.

Every field of these records is a key of the events file, documented in
pizza-timeline(1); nothing else is written.
"""

from dataclasses import dataclass, field, fields


@dataclass
class Event:
    t: float	# seconds since the coordinator's execve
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


@dataclass
class Start(Event):
    parent: int | None = None
    kind = "start"


@dataclass
class Piece(Event):
    """A piece read: the fields a take and a read not reported share."""
    piece: int = 0
    pizza: int | None = None


@dataclass
class Take(Piece):
    """A piece read and reported by its take line."""
    kind = "take"


@dataclass
class Unreported(Piece):
    """A piece read whose take line never came."""
    why: str = ""
    kind = "unreported"


@dataclass
class Empty(Event):
    """A read that came back without a piece."""
    error: str | None = None
    kind = "empty"


@dataclass
class ReadTrace(Event):
    """An "nbRead : %d" line: the result of the read just before."""
    result: int = 0
    kind = "read_trace"


@dataclass
class Order(Event):
    pizza: int = 0
    kind = "order"


@dataclass
class Delivered(Event):
    pizza: int = 0
    ordered: float = 0.0	# when its "pizza ordered!" line was written
    pieces: list = field(default_factory=list)
    kind = "delivered"


@dataclass
class Sent(Event):
    """A signal sent: what a notice and a wake share."""
    arrived: float | None = None	# when the signal it made pending was delivered
    merged: bool | None = None	# found the same signal pending at its target


@dataclass
class Notice(Sent):
    """A signal sent by a process of the run."""
    to: int | None = None
    signal: str = ""
    via: str = "kill"
    error: str | None = None
    kind = "notice"


@dataclass
class Wake(Sent):
    """A SIGUSR1 that the recorder sent (--wake); pid is its target."""
    kind = "wake"


@dataclass
class Blocked(Event):
    """A span in which the process held SIGUSR1 back (rt_sigprocmask)."""
    until: float = 0.0
    kind = "blocked"


@dataclass
class Signal(Event):
    """A signal delivered to a process."""
    signal: str = ""
    sender: int | None = field(default=None, metadata={"key": "from"})
    source: str = "run"	# run, recorder or outside
    kind = "signal"


@dataclass
class Exit(Event):
    status: int = 0
    kind = "exit"


@dataclass
class Killed(Event):
    signal: str = ""
    by_recorder: bool | None = None
    kind = "killed"


@dataclass
class Ended(Event):
    """A process still running when the trace stops, ended by the recorder."""
    kind = "ended"


KINDS = [Start, Take, Unreported, Empty, ReadTrace, Order, Delivered, Notice, Wake,
         Blocked, Signal, Exit, Killed, Ended]


def keys_of(kind):
    """The keys an event of this kind may have, for the manual and its test."""
    return ["t", "pid", "who", "event"] + [f.metadata.get("key", f.name)
                                           for f in fields(kind)[3:]]

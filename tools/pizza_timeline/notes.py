"""The lines the recorder adds to a trace it keeps: who it is, its wakes,
when it ended the run, and the kernel's record. Written and read here
only, so that the two sides cannot drift apart."""

import os
import re
from array import array
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from itertools import islice

PREFIX = "#pizza-timeline "
NOTE = re.compile(r"#pizza-timeline (\w+) (.*)")


@dataclass
class Record:
    """What the kernel saw, in the kernel's pids and the epoch's time."""

    sends: list = field(default_factory=list)  # (t, sender, target, merged)
    arrivals: list = field(default_factory=list)  # (t, pid)
    forks: list = field(default_factory=list)  # (parent, child), in order
    execs: list = field(default_factory=list)  # pids, in order
    recorder: int = 0


def recorder(pid: int) -> str:
    """pid is 0 when the run's namespace shows every outside sender as 0."""
    return f"{PREFIX}recorder {pid}\n"


def wake(t: float, target: int) -> str:
    return f"{PREFIX}wake {t:.6f} {target}\n"


def ended(t: float) -> str:
    return f"{PREFIX}ended {t:.6f}\n"


def kernel(recorder: int, skip: int) -> str:
    """A kernel record follows: the recorder's pid as the kernel names it,
    and how many execs below the recorder come before the program's."""
    return f"{PREFIX}kernel {recorder} {skip}\n"


def kernel_exec(pid: int) -> str:
    return f"{PREFIX}kexec {pid}\n"


def kernel_fork(parent: int, child: int) -> str:
    return f"{PREFIX}kfork {parent} {child}\n"


def kernel_send(t: float, sender: int, target: int, merged: bool) -> str:
    return f"{PREFIX}ksend {t:.6f} {sender} {target} {int(merged)}\n"


def kernel_arrival(t: float, pid: int) -> str:
    return f"{PREFIX}karrive {t:.6f} {pid}\n"


def kernel_record(recorder: int, holder: int, program: str, n: str) -> str:
    """The first line of a trace the kernel recorded: the tool's pid, that
    of the process below which the run is, and the program and its
    argument as run, which the kernel's exec lacks."""
    return (
        f"{PREFIX}krecord {recorder} {holder} {os.fsencode(program).hex() or '-'} "
        f"{os.fsencode(n).hex() or '-'}\n"
    )


def kernel_out(line: bytes) -> str:
    """A line of the run's standard output, in the order its pipe gave it."""
    return f"{PREFIX}kout {line.hex()}\n"


def kernel_err(line: bytes) -> str:
    return f"{PREFIX}kerr {line.hex()}\n"


def kernel_lost(count: int) -> str:
    return f"{PREFIX}klost {count}\n"


def _hex(word: str) -> bytes:
    try:
        return b"" if word == "-" else bytes.fromhex(word)
    except ValueError:
        raise ValueError(f"'{word[:40]}' is not hexadecimal") from None


# A word quoted in a message is cut, as any field of a trace is.
QUOTED = 40
# Seconds as they are written here: an epoch's time, its digits bounded.
TIME = re.compile(r"\d{1,11}(?:\.\d{1,9})?")


def _quoted(word: str) -> str:
    return "'" + word[:QUOTED] + "'"


def _pid(word: str) -> int:
    if not word.isdigit() or len(word) > 10:
        raise ValueError(f"{_quoted(word)} is not a pid")
    return int(word)


def _time(word: str) -> float:
    if not TIME.fullmatch(word):
        raise ValueError(f"{_quoted(word)} is not a time")
    return float(word)


def _flag(word: str) -> bool:
    if word not in ("0", "1"):
        raise ValueError(f"{_quoted(word)} is not 0 or 1")
    return word == "1"


# What each kind of note holds, in order. The kernel's record is in the
# kernel's pids, mapped to the trace's by its execs and forks.
FIELDS = {
    "recorder": (_pid,),
    "wake": (_time, _pid),
    "ended": (_time,),
    "kernel": (_pid, _pid),
    "kexec": (_pid,),
    "kfork": (_pid, _pid),
    "ksend": (_time, _pid, _pid, _flag),
    "karrive": (_time, _pid),
    "krecord": (_pid, _pid, _hex, _hex),
    "kout": (_hex,),
    "kerr": (_hex,),
    "klost": (_pid,),
}


def parse(line: str) -> tuple[str, tuple] | None:
    """(kind, values) of a note, or None if line is none; ValueError if it
    is a note that does not read."""
    found = NOTE.fullmatch(line)
    if not found:
        return None
    kind, words = found.group(1), found.group(2).split()
    types = FIELDS.get(kind)
    if types is None:
        raise ValueError(f"unknown note {_quoted(kind)}")
    if len(words) != len(types):
        raise ValueError(f"the note {_quoted(kind)} takes {len(types)} values")
    return kind, tuple(convert(w) for convert, w in zip(types, words))


def from_notes(found: list, children: dict, coordinator: int | None) -> tuple | None:
    """The kernel's record and a map from its pids to the trace's, or None
    without a record.

    found are (kind, values) of the trace's notes; children maps a pid of the trace
    to its children in the order its forks returned, as the kernel's
    forks of one parent are in order too.
    """
    record = Record()
    skip = None
    for kind, values in found:
        if kind == "kernel":
            record.recorder, skip = values
        elif kind == "kexec":
            record.execs.append(values[0])
        elif kind == "kfork":
            record.forks.append(values)
        elif kind == "ksend":
            record.sends.append(values)
        elif kind == "karrive":
            record.arrivals.append(values)
        elif kind in GROUPED:  # the reader's own, never written
            name = "sends" if kind == "ksends" else "arrivals"
            if getattr(record, name):
                getattr(record, name).extend(values)
            else:
                setattr(record, name, values)
    if skip is None or coordinator is None or len(record.execs) <= skip:
        return None
    forked: dict[int, list[int]] = {}
    for parent, child in record.forks:
        forked.setdefault(parent, []).append(child)
    pid = record.execs[skip]
    inner = {pid: coordinator}
    todo = [pid]
    while todo:
        pid = todo.pop()
        for kernel_child, child in zip(forked.get(pid, []), children.get(inner[pid], [])):
            if kernel_child not in inner:  # each once, whatever the notes say
                inner[kernel_child] = child
                todo.append(kernel_child)
    return inner, record


# The notes a trace may hold hundreds of thousands of, which the reader
# keeps as one note of each kind: kind: (its notes' kind, typecodes).
GROUPED = {"ksends": ("ksend", "dqqb"), "karrives": ("karrive", "dq")}


class Columns:
    """Notes of one kind as columns of numbers, read back as tuples, and
    the line each came from."""

    def __init__(self, typecodes: str) -> None:
        self.columns = tuple(array(code) for code in typecodes)
        self.numbers = array("q")

    def append(self, values: tuple, number: int = 0) -> None:
        for column, value in zip(self.columns, values):
            column.append(value)
        self.numbers.append(number)

    def __len__(self) -> int:
        return len(self.numbers)

    def __iter__(self) -> Iterator[tuple]:
        return zip(*self.columns)

    def __getitem__(self, i: int) -> tuple:
        return tuple(column[i] for column in self.columns)


def in_time_order(rows: Iterable) -> Iterator[tuple]:
    """Rows whose first value is a time, in time order, ties as they came."""
    if not isinstance(rows, Columns):
        return iter(sorted(rows, key=lambda row: row[0]))
    t = rows.columns[0]
    if all(a <= b for a, b in zip(t, islice(t, 1, None))):
        return iter(rows)
    return (rows[i] for i in sorted(range(len(t)), key=t.__getitem__))

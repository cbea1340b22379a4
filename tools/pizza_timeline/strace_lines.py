"""The lines of a strace -f -ttt -xx trace: each call joined to its
resumption, its arguments and numbers read as strace prints them, and the
recorder's notes set apart.

A trace may hold any bytes: a line that is not strace's is passed over,
and one that is but does not read is a TraceError naming its line.
"""

import re
from collections.abc import Iterable, Iterator
from typing import IO

from . import notes
from .events import printable

# Far above any line the recorder's strace writes (its longest, an execve
# of a long path and two whole arguments, stays under 1.1 MB); refused
# before it is held.
MAX_LINE = 4 << 20
# Seconds from the run's start beyond which a time is no run's: far above
# any recording, and short enough to print and draw.
MAX_SPAN = 1_000_000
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


class TraceError(Exception):
    """A line that strace would not write: its number and why."""

    def __init__(self, number: int, why: str):
        # What a trace holds, quoted: shown, not obeyed.
        super().__init__(f"line {number}: {printable(why)}")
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


def within(t: float, t0: float) -> None:
    """Refuses a time that no run lasts to."""
    if abs(t - t0) >= MAX_SPAN:
        raise ValueError(f"the time {t:.6f} is {MAX_SPAN} s or more from the run's start")


def lines_of(f: IO[bytes]) -> Iterator[str]:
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


GROUP_OF = {kind: group for group, (kind, _) in notes.GROUPED.items()}


def scan(lines: Iterable[str], found_notes: list, note_lines: list) -> dict[int, int]:
    """A first pass over a trace: its notes, to found_notes and their line
    numbers to note_lines, and its forks as {child: parent}, in the order
    they returned."""
    parents: dict[int, int] = {}
    pending: dict[int, str] = {}  # pid: the fork it is in
    grouped = {kind: notes.Columns(codes) for kind, codes in notes.GROUPED.values()}
    for number, line in enumerate(lines, 1):
        if len(line) > MAX_LINE:
            raise TraceError(number, f"longer than {MAX_LINE} bytes: not a strace line")
        if line.startswith("#"):
            try:
                note = notes.parse(line.rstrip("\n"))
            except ValueError as e:
                raise TraceError(number, str(e)) from None
            if note and note[0] in grouped:
                if not grouped[note[0]]:  # told where the first of them is
                    found_notes.append((GROUP_OF[note[0]], grouped[note[0]]))
                    note_lines.append(number)
                grouped[note[0]].append(note[1], number)
            elif note:
                found_notes.append(note)
                note_lines.append(number)
            continue
        if "clone" not in line and "fork" not in line:
            continue
        found = LINE.match(line.rstrip("\n"))
        if not found:
            continue
        pid, body = int(found.group(1)), found.group(3)
        if unfinished := UNFINISHED.match(body):
            pending[pid] = unfinished.group(1) + "(" + unfinished.group(2)
            continue
        if resumed := RESUMED.match(body):
            body = pending.pop(pid, resumed.group(1) + "(") + resumed.group(2)
        if forked := FORKED.match(body):
            parents[int(forked.group(1))] = pid
    return parents


def read_lines(lines: Iterable[str]) -> Iterator[tuple]:
    """Yields (pid, t, body, began, number) with each interrupted call joined
    to its resumption: t is when it returned, began when it was called.
    The notes are passed over: scan reads them."""
    pending = {}
    for number, line in enumerate(lines, 1):
        if len(line) > MAX_LINE:
            raise TraceError(number, f"longer than {MAX_LINE} bytes: not a strace line")
        found = LINE.match(line.rstrip("\n"))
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

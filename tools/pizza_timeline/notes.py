"""The lines the recorder adds to a trace it keeps: who it is, its wakes,
and when it ended the run. Written and read here only, so that the two
sides cannot drift apart."""

import math
import re

PREFIX = "#pizza-timeline "
NOTE = re.compile(r"#pizza-timeline (\w+) (.*)")


def recorder(pid: int) -> str:
    """pid is 0 when the run's namespace shows every outside sender as 0."""
    return f"{PREFIX}recorder {pid}\n"


def wake(t: float, target: int) -> str:
    return f"{PREFIX}wake {t:.6f} {target}\n"


def ended(t: float) -> str:
    return f"{PREFIX}ended {t:.6f}\n"


def _pid(word: str) -> int:
    if not word.isdigit() or len(word) > 10:
        raise ValueError(f"'{word}' is not a pid")
    return int(word)


def _time(word: str) -> float:
    try:
        t = float(word)
    except ValueError:
        t = math.nan
    if not math.isfinite(t) or t < 0:
        raise ValueError(f"'{word}' is not a time")
    return t


# What each kind of note holds, in order.
FIELDS = {"recorder": (_pid,), "wake": (_time, _pid), "ended": (_time,)}


def parse(line: str) -> tuple[str, tuple] | None:
    """(kind, values) of a note, or None if line is none; ValueError if it
    is a note that does not read."""
    found = NOTE.fullmatch(line)
    if not found:
        return None
    kind, words = found.group(1), found.group(2).split()
    types = FIELDS.get(kind)
    if types is None:
        raise ValueError(f"unknown note '{kind}'")
    if len(words) != len(types):
        raise ValueError(f"the note '{kind}' takes {len(types)} values")
    return kind, tuple(convert(w) for convert, w in zip(types, words))

"""The tool's two kinds of failure, and how a path is quoted in their
one line."""

from .events import printable


class BadInput(Exception):
    """Bad command line or a missing tool: status 2."""


class Failure(Exception):
    """The run or the recording went wrong: status 1."""


def quoted(path: str) -> str:
    return "'" + printable(path) + "'"

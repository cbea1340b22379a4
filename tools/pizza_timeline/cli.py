"""The command line: checks everything first, records or reads a trace,
writes what was asked, and says plainly when the run went wrong."""

import argparse
import contextlib
import importlib.util
import math
import os
import re
import shutil
import signal
import sys
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from functools import partial
from typing import IO

from . import NAME
from . import events as ev
from . import plotting, privilege
from .errors import BadInput, Failure, quoted
from .events import Run, printable
from .export import write_events, write_trace_events
from .places import check_outputs, identity, open_trace, write_output
from .kernel_recorder import KernelRecord
from .recorder import Recorded
from .kernel_recorder import own_pid_namespace
from .kernel_recorder import record as kernel_record
from .strace_lines import MAX_SPAN
from .strace_recorder import record
from .summary import summary
from .trace import TraceError, read_trace

FORMATS = (".png", ".svg")
FASTEST_WAKE_MS = 1.0
# As strtol reads it in base 0, whole: decimal, 0x hexadecimal, 0 octal.
C_NUMBER = re.compile(r"\+?(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)")


class Stopped(BaseException):
    """SIGTERM or SIGHUP: 128 plus its number."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def echo(line: str) -> None:
    """A line on standard error; none anywhere else when it is closed."""
    if sys.stderr is None:
        return
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def warn(message: str) -> None:
    echo(f"{NAME}: {message}")


def occupy_closed_streams() -> bool:
    """Opens /dev/null on standard input, output or error if closed, so
    that no file of ours takes their place; tells whether output was."""
    closed = False
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            closed = closed or fd == 1
            os.open(os.devnull, os.O_RDWR)  # the lowest free descriptor: fd
    return closed


class Arguments(argparse.ArgumentParser):
    def error(self, message: str):
        raise BadInput(f"{message} (see {NAME} --help)")


def number_type(what: str, positive: bool = True) -> Callable[[str], float]:
    def convert(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (math.isfinite(value) and (value > 0 or (not positive and value >= 0))):
            kind = "a positive number" if positive else "a number of seconds, 0 or more"
            raise argparse.ArgumentTypeError(f"{what} must be {kind}, not {quoted(text[:40])}")
        return value

    return convert


def recording_time(text: str) -> float:
    """-s SECONDS: no longer than a trace is read for."""
    seconds = number_type("SECONDS")(text)
    if seconds >= MAX_SPAN:
        raise argparse.ArgumentTypeError(
            f"{quoted(text[:40])}: a recording lasts less than "
            f"{MAX_SPAN} s, the most a trace is read for"
        )
    return seconds


def wake_period(text: str) -> float:
    """--wake MS, as seconds."""
    ms = number_type("MS")(text)
    if ms < FASTEST_WAKE_MS:
        raise argparse.ArgumentTypeError(
            f"{text}: the recorder wakes at most once every " f"{FASTEST_WAKE_MS:g} ms"
        )
    return ms / 1000


# More lanes than a picture holds: a list that names more is refused as it
# is read, before its numbers take any room.
MOST_STUDENTS = 1000


class TooMany(ValueError):
    """A list that names more students than a picture draws."""


def parse_students(text: str) -> set[int]:
    """The student numbers of a list such as 0-9,250: a ValueError if bad."""
    chosen: set[int] = set()
    named = 0
    for part in text.split(","):
        m = re.fullmatch(r"\s*(\d{1,9})\s*(?:-\s*(\d{1,9})\s*)?", part)
        if not m:
            raise ValueError(part.strip())
        first, last = int(m.group(1)), int(m.group(2) or m.group(1))
        if last < first:
            raise ValueError(part.strip())
        named += last - first + 1
        if named > MOST_STUDENTS:
            raise TooMany(part.strip())
        chosen.update(range(first, last + 1))
    return chosen


def students_list(text: str) -> set[int]:
    """--students LIST, as the set of student numbers it names."""
    try:
        return parse_students(text)
    except TooMany:
        raise argparse.ArgumentTypeError(
            f"the list names more than {MOST_STUDENTS} students, the most a picture " "draws"
        ) from None
    except ValueError as e:
        raise argparse.ArgumentTypeError(
            f"{quoted(str(e)[:40])} is not a student number nor a range of them"
        ) from None


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = Arguments(prog=NAME, description="Record a pizza run and draw it as a timeline.")
    p.add_argument(
        "-s",
        dest="seconds",
        default=10.0,
        type=recording_time,
        metavar="SECONDS",
        help="how long to record (default 10)",
    )
    p.add_argument(
        "-o",
        dest="out",
        metavar="OUT",
        help="picture to draw, .png or .svg (default: PROGRAM-N.png)",
    )
    p.add_argument("--events", metavar="FILE", help="write the events as JSON Lines")
    p.add_argument(
        "--trace-events",
        metavar="FILE",
        help="write the run in the Trace Event Format (JSON), for Perfetto",
    )
    p.add_argument("--keep-trace", metavar="FILE", help="keep the raw trace")
    p.add_argument(
        "--from-trace", metavar="FILE", help="read a kept trace instead of running anything"
    )
    p.add_argument(
        "--recorder",
        choices=("kernel", "strace"),
        help="record from the kernel's tracepoints, or under strace "
        "(default: the kernel where it may, else strace)",
    )
    p.add_argument(
        "--wake",
        metavar="MS",
        type=wake_period,
        help="send SIGUSR1 to one student every MS milliseconds, in turn",
    )
    p.add_argument(
        "--from",
        dest="start",
        metavar="T",
        type=number_type("T", False),
        help="draw from T seconds on",
    )
    p.add_argument(
        "--to", dest="stop", metavar="T", type=number_type("T"), help="draw up to T seconds"
    )
    p.add_argument(
        "--students",
        metavar="LIST",
        type=students_list,
        help="draw these students, such as 0-9,250 (default: the first lanes)",
    )
    p.add_argument("program", metavar="PROGRAM", nargs="?", help="pizza1 ... pizza5, or a path")
    p.add_argument("n", metavar="N", nargs="?", help="number of students")
    return p.parse_args(argv)


@dataclass
class Inputs:
    """What the checks found: the program to run, or the trace to read,
    and the picture's path."""

    program: str | None
    trace: IO[bytes] | None
    out: str


def check_inputs(args: argparse.Namespace) -> Inputs:
    """Checks everything before the run starts."""
    if args.start is not None and args.stop is not None and args.start >= args.stop:
        raise BadInput("--from must come before --to")
    program = None
    inputs = {}  # identity: what it is
    if args.from_trace is not None:
        if args.program is not None:
            raise BadInput("--from-trace runs nothing: give it no PROGRAM or N")
        if args.wake is not None or args.keep_trace is not None or args.recorder is not None:
            raise BadInput(
                "--from-trace runs nothing: --wake, --recorder and --keep-trace " "need a run"
            )
        stem = os.path.splitext(os.path.basename(args.from_trace))[0]
    else:
        if args.program is None:
            raise BadInput(f"the following arguments are required: PROGRAM, N (see {NAME} --help)")
        if args.n is None:
            raise BadInput(f"the following arguments are required: N (see {NAME} --help)")
        if not C_NUMBER.fullmatch(args.n):
            raise BadInput(
                f"N must be a number of students, 0 or more, as the programs read "
                f"it (decimal, 0x hexadecimal or 0 octal), not {quoted(args.n)}"
            )
        path = shutil.which(args.program)
        if path is None:
            raise BadInput(
                f"unknown program {quoted(args.program)}: not an executable file, " "nor on PATH"
            )
        if args.recorder == "strace" and shutil.which("strace") is None:
            raise BadInput("strace not found: install the package strace")
        program = os.path.abspath(path)
        inputs[identity(os.stat(program))] = "the program run"
        stem = f"{os.path.basename(program)}-{args.n}"
    out = stem + ".png" if args.out is None else args.out
    if os.path.splitext(out)[1].lower() not in FORMATS:
        raise BadInput(f"cannot draw {quoted(out)}: name it .png or .svg")
    if importlib.util.find_spec("matplotlib") is None:
        raise BadInput("matplotlib not found: install the package python3-matplotlib")
    trace = None
    if args.from_trace is not None:
        trace = open_trace(args.from_trace)
        inputs[identity(os.fstat(trace.fileno()))] = "the trace read"
    check_outputs(
        [
            (out, "the picture"),
            (args.events, "the events"),
            (args.trace_events, "the trace events"),
            (args.keep_trace, "the trace"),
        ],
        inputs,
    )
    return Inputs(program, trace, out)


class Signals:
    """First Ctrl-C while recording ends the recording early; any other
    Ctrl-C stops at once. SIGTERM and SIGHUP end the recording, or stop.
    Once stopping, further signals wait: the tool is cleaning up."""

    CAUGHT = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self):
        self.recording = False
        self.started = False  # a run was started: say it was ended
        self.stop = None
        self.holding, self.held = False, None
        for sig in self.CAUGHT:
            signal.signal(sig, self.caught)

    def listen(self) -> None:
        """Takes the signals held until the handlers were in place."""
        signal.pthread_sigmask(signal.SIG_UNBLOCK, self.CAUGHT)

    @contextlib.contextmanager
    def hold(self):
        """Signals wait while matplotlib loads or draws: its own code would
        turn the exception raised for them into an error of its own. One
        that came meanwhile is acted on at the end, whatever happened."""
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
            held, self.held = self.held, None
            if held is not None:
                self.caught(held, None)

    def caught(self, signum: int, frame) -> None:
        if self.holding:
            self.held = self.held or signum
            return
        if self.recording and self.stop is None:
            self.stop = signum
            return
        for sig in self.CAUGHT:
            signal.signal(sig, signal.SIG_IGN)
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise Stopped(signum)


class TimeLeft:
    """The seconds left, on a terminal only, redrawn in place."""

    def __init__(self):
        self.shown = None
        self.on = sys.stderr is not None and sys.stderr.isatty()

    def __call__(self, left: float) -> None:
        left = math.ceil(left)
        if self.on and left != self.shown:
            sys.stderr.write(f"\rrecording: {left:4d} s left ")
            sys.stderr.flush()
        self.shown = left

    def clear(self) -> None:
        if self.on:
            sys.stderr.write("\r" + " " * 24 + "\r")
            sys.stderr.flush()


NO_CALLS = "the kernel traces none of our system calls, as a 64-bit one does for 32-bit programs"


NO_NAMESPACE = "the run of a user other than root needs a user namespace, and they are off here"
Prepared = tuple[KernelRecord | None, str | None]


def kernel_for() -> Prepared:
    """The kernel's record, started and sealed, every file it needs open;
    or None and why it cannot be had here."""
    kernel, why = KernelRecord.start()
    if kernel is not None and not kernel.sees_calls():
        # strace's run still has the kernel's record of its signals.
        kernel.close()
        return None, NO_CALLS
    if kernel is not None:
        try:
            kernel.seal()
        except OSError as e:
            kernel.close()
            return None, f"tracefs: {e.strerror}"
    return kernel, why


def start_recorder(args: argparse.Namespace, prepared: Prepared | None) -> Callable[..., Recorded]:
    """The recorder asked for, or the kernel's where it may be had."""
    if args.recorder == "strace":
        return record
    kernel, why = prepared if prepared is not None else kernel_for()
    if kernel is not None:
        return partial(kernel_record, kernel=kernel)
    if why in (NO_CALLS, NO_NAMESPACE) and args.recorder != "kernel":
        warn(f"no kernel recorder ({why}): recorded under strace")
    if args.recorder == "kernel":
        raise Failure(f"no kernel record here: {why}")
    if shutil.which("strace") is None:
        raise Failure(
            f"no kernel record here ({why}), and strace is not found: " "install the package strace"
        )
    return record


def as_caller(args: argparse.Namespace) -> Prepared | None:
    """Through sudo, the tool becomes the user who called it, for good,
    before it opens anything else; the kernel's record, if the run wants
    it, is prepared first, while root, and left to a keeper that stays
    root. Returns what was prepared, or None where nothing was."""
    who = privilege.caller()
    if who is None:
        return None
    prepared = None
    if args.from_trace is None and args.recorder != "strace" and None not in (args.program, args.n):
        prepared = kernel_for()
        if prepared[0] is not None and not privilege.caller_may(who, own_pid_namespace):
            prepared[0].close()
            prepared = None, NO_NAMESPACE
    kernel = prepared[0] if prepared else None
    try:
        if kernel is not None:
            assert kernel.instance is not None
            try:
                kernel.instance.keeper = privilege.keeper(kernel.instance.root)
            except OSError as e:
                raise Failure(f"cannot start the tracing instance's keeper: {e.strerror}") from None
        privilege.drop(who, holding=kernel is not None)
    except BaseException:
        if kernel is not None:
            kernel.close()
        raise
    return prepared


def recorded_run(
    program: str, args: argparse.Namespace, signals: Signals, prepared: Prepared | None
) -> tuple[Run, str | None]:
    """Records the run, keeps its trace if asked; returns the parsed run
    and what went wrong with the recording, if anything."""
    shown = TimeLeft()
    signals.recording = signals.started = True
    try:
        recorded = start_recorder(args, prepared)(
            program, args.n, args.seconds, args.wake, lambda: signals.stop is not None, shown, warn
        )
    except OSError as e:
        raise Failure(f"cannot start the recording: {e.strerror}") from None
    finally:
        signals.recording = False
        shown.clear()
    with recorded.trace:
        try:
            run = recorded.run()
        except TraceError as e:
            raise Failure(f"the trace recorded does not read: {e}") from None
        if run is None:
            why = recorded.complaints[-1] if recorded.complaints else "no trace was written"
            name = printable(os.path.basename(program))
            raise Failure(f"{name} did not start: {printable(why)}")
        if args.keep_trace:
            recorded.trace.seek(0)
            write_output(
                args.keep_trace, "the trace", lambda f: shutil.copyfileobj(recorded.trace, f), "wb"
            )
    if recorded.died and run.unended() or recorded.forced:
        died = "the recorder died" if recorded.died else "the run did not end when asked"
        return run, f"{died}: the trace stops at {run.span:.2f} s"
    return run, None


def read_run(trace: IO[bytes], args: argparse.Namespace) -> Run:
    """The run of a kept trace; what it wrote on standard error is said
    again, its control bytes shown, not obeyed."""
    with trace as f:
        try:
            run = read_trace(f)
        except TraceError as e:
            raise Failure(f"{printable(args.from_trace)}: {e}") from None
        except OSError as e:
            raise Failure(
                f"cannot read the trace {quoted(args.from_trace)}: " f"{e.strerror}"
            ) from None
    if run is None:
        raise Failure(f"{printable(args.from_trace)}: no program starts in this trace")
    for line in run.errors:
        echo(printable(line))
    return run


def verdict(run: Run) -> str | None:
    """What the run itself says went wrong, if anything."""
    coordinator = next(iter(run.processes.values()))
    end = coordinator.end
    failed = isinstance(end, ev.Exit) and end.status != 0
    if failed:
        return f"{run.program} exited with status {end.status}"
    if not run.of(ev.Order):
        return f"{run.program} is not a pizza build: it never printed " '"pizza ordered!"'
    if run.errors:
        return f"{run.program} reported a failure on standard error"
    return None


def draw_picture(run: Run, out: str, args: argparse.Namespace, hold: Callable) -> None:
    """Draws the picture with signals held, as matplotlib's own code would
    turn them into errors of its own; one that came meanwhile ends the
    tool before the picture takes its place."""
    from .drawing import draw

    matplotlib = plotting.load()

    def drawn(f: IO) -> None:
        with hold():
            draw(run, f, fmt, (args.start, args.stop), args.students)

    fmt = os.path.splitext(out)[1].lower()[1:]
    # Names from a trace are plain text: a $ starts no formula. A glyph
    # missing from the font is no news to the user.
    with matplotlib.rc_context({"text.parse_math": False}), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            write_output(out, "the picture", drawn, "wb")
        except (ValueError, OverflowError, MemoryError) as e:
            # What a trace holds may be more than matplotlib can draw.
            why = str(e).strip().splitlines()[-1] if str(e).strip() else type(e).__name__
            raise Failure(f"cannot draw the picture {quoted(out)}: {printable(why)}") from None


def write_summary(run: Run, closed: bool) -> None:
    if closed:
        raise Failure("cannot write the summary: standard output is closed")
    try:
        print(summary(run), flush=True)
    except OSError as e:
        # Nothing more for it: the flush at exit would only fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        raise Failure(f"cannot write the summary: {e.strerror}") from None


def run_tool(argv: list[str] | None, signals: Signals, stdout_closed: bool) -> int:
    try:
        args = parse_args(argv)
    except BadInput as e:
        warn(str(e))
        return 2
    prepared = None
    try:
        with signals.hold():
            prepared = as_caller(args)
        return run_as_caller(args, signals, stdout_closed, prepared)
    finally:
        if prepared is not None and prepared[0] is not None:
            prepared[0].close()


def run_as_caller(
    args: argparse.Namespace, signals: Signals, stdout_closed: bool, prepared: Prepared | None
) -> int:
    try:
        found = check_inputs(args)
    except BadInput as e:
        warn(str(e))
        return 2
    if found.trace is not None:
        run, trouble = read_run(found.trace, args), None
    else:
        assert found.program is not None, "neither a trace nor a program"
        run, trouble = recorded_run(found.program, args, signals, prepared)
    if args.events:
        write_output(args.events, "the events", lambda f: write_events(run, f))
    if args.trace_events:
        write_output(args.trace_events, "the trace events", lambda f: write_trace_events(run, f))
    if signals.stop in (signal.SIGTERM, signal.SIGHUP):
        raise Stopped(signals.stop)
    wrong = trouble or verdict(run)
    if not run.of(ev.Order):
        raise Failure(wrong)
    with signals.hold():
        plotting.load()
    draw_picture(run, found.out, args, signals.hold)
    write_summary(run, stdout_closed)
    if wrong:
        raise Failure(wrong)
    return 0


def main(argv: list[str] | None = None) -> int:
    signals = Signals()
    try:
        signals.listen()
        stdout_closed = occupy_closed_streams()
        return run_tool(argv, signals, stdout_closed)
    except KeyboardInterrupt:
        warn("interrupted; the run was ended" if signals.started else "interrupted")
        return 130
    except Stopped as e:
        name = signal.Signals(e.signum).name
        warn(f"ended by {name}; the run was ended" if signals.started else f"ended by {name}")
        return 128 + e.signum
    except Failure as e:
        warn(str(e))
        return 1

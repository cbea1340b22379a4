"""The command line: checks everything first, records or reads a trace,
writes what was asked, and says plainly when the run went wrong."""

import argparse
import importlib.util
import math
import os
import re
import shutil
import signal
import sys
import tempfile
import time

from . import NAME
from . import events as ev
from .export import write_events, write_trace_events
from .drawing import parse_students
from .kernel import KernelRecord
from .recorder import Recording, Waker, namespaces_work
from .summary import summary
from .trace import parse_trace

FORMATS = (".png", ".svg")
FASTEST_WAKE_MS = 1.0
# As strtol reads it in base 0, whole: decimal, 0x hexadecimal, 0 octal.
C_NUMBER = re.compile(r"\+?(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)")


class BadInput(Exception):
    """Bad command line or a missing tool: status 2."""


class Failure(Exception):
    """The run or the recording went wrong: status 1."""


class Stopped(Exception):
    """SIGTERM or SIGHUP: 128 plus its number."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class Arguments(argparse.ArgumentParser):
    def error(self, message):
        raise BadInput(f"{message} (see {NAME} --help)")


def parse_args(argv):
    p = Arguments(prog=NAME, description="Record a pizza run and draw it as a timeline.")
    p.add_argument("-s", dest="seconds", default="10", metavar="SECONDS",
                   help="how long to record (default 10)")
    p.add_argument("-o", dest="out", metavar="OUT",
                   help="picture to draw, .png or .svg (default: PROGRAM-N.png)")
    p.add_argument("--events", metavar="FILE", help="write the events as JSON Lines")
    p.add_argument("--trace-events", metavar="FILE",
                   help="write the run in the Trace Event Format (JSON), for Perfetto")
    p.add_argument("--keep-trace", metavar="FILE", help="keep the raw trace")
    p.add_argument("--from-trace", metavar="FILE",
                   help="read a kept trace instead of running anything")
    p.add_argument("--wake", metavar="MS",
                   help="send SIGUSR1 to one student every MS milliseconds, in turn")
    p.add_argument("--from", dest="start", metavar="T", help="draw from T seconds on")
    p.add_argument("--to", dest="stop", metavar="T", help="draw up to T seconds")
    p.add_argument("--students", metavar="LIST",
                   help="draw these students, such as 0-9,250 (default: the first lanes)")
    p.add_argument("program", metavar="PROGRAM", nargs="?",
                   help="pizza1 ... pizza5, or a path")
    p.add_argument("n", metavar="N", nargs="?", help="number of students")
    return p.parse_args(argv)


def number(text, what, positive=True):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and (value > 0 or (not positive and value >= 0))):
        kind = "a positive number" if positive else "a number of seconds, 0 or more"
        raise BadInput(f"{what} must be {kind}, not '{text}'")
    return value


def check_writable(path, what):
    """Finds a bad output path before anything runs: tries the place itself."""
    if os.path.isdir(path):
        raise BadInput(f"cannot write {what} '{path}': it is a directory")
    existed = os.path.lexists(path)
    try:
        with open(path, "a" if existed else "x"):
            pass
        if not existed:
            os.unlink(path)
    except OSError as e:
        raise BadInput(f"cannot write {what} '{path}': {e.strerror}") from None


def check_inputs(args):
    """Checks everything before the run starts; returns the program's path."""
    args.seconds = number(args.seconds, "SECONDS")
    if args.wake is not None:
        ms = number(args.wake, "--wake MS")
        if ms < FASTEST_WAKE_MS:
            raise BadInput(f"--wake {args.wake}: the recorder wakes at most once every "
                           f"{FASTEST_WAKE_MS:g} ms")
        args.wake = ms / 1000
    args.start = None if args.start is None else number(args.start, "--from T", False)
    args.stop = None if args.stop is None else number(args.stop, "--to T")
    if args.students is not None:
        try:
            args.students = parse_students(args.students)
        except ValueError as e:
            raise BadInput(f"--students: '{e}' is not a student number nor a range of them")
    if args.start is not None and args.stop is not None and args.start >= args.stop:
        raise BadInput("--from must come before --to")
    program = None
    if args.from_trace is not None:
        if args.program is not None:
            raise BadInput("--from-trace runs nothing: give it no PROGRAM or N")
        if args.wake is not None or args.keep_trace is not None:
            raise BadInput("--from-trace runs nothing: --wake and --keep-trace need a run")
        if not os.path.isfile(args.from_trace):
            raise BadInput(f"cannot read the trace '{args.from_trace}': no such file")
        stem = os.path.splitext(os.path.basename(args.from_trace))[0]
    else:
        if args.program is None:
            raise BadInput(f"the following arguments are required: PROGRAM, N (see {NAME} --help)")
        if args.n is None:
            raise BadInput(f"the following arguments are required: N (see {NAME} --help)")
        if not C_NUMBER.fullmatch(args.n):
            raise BadInput(f"N must be a number of students, 0 or more, as the programs read "
                           f"it (decimal, 0x hexadecimal or 0 octal), not '{args.n}'")
        path = shutil.which(args.program)
        if path is None:
            raise BadInput(f"unknown program '{args.program}': not an executable file, "
                           "nor on PATH")
        if shutil.which("strace") is None:
            raise BadInput("strace not found: install the package strace")
        program = os.path.abspath(path)
        stem = f"{os.path.basename(program)}-{args.n}"
    if args.out is None:
        args.out = stem + ".png"
    if os.path.splitext(args.out)[1].lower() not in FORMATS:
        raise BadInput(f"cannot draw '{args.out}': name it .png or .svg")
    if importlib.util.find_spec("matplotlib") is None:
        raise BadInput("matplotlib not found: install the package python3-matplotlib")
    outputs = [(args.out, "the picture"), (args.events, "the events"),
               (args.trace_events, "the trace events"), (args.keep_trace, "the trace")]
    seen = set()
    for path, what in outputs:
        if path is None:
            continue
        real = os.path.realpath(path)
        if real in seen:
            raise BadInput(f"'{path}' is named for two outputs")
        seen.add(real)
        check_writable(path, what)
    return program


def write_atomically(path, write, mode="w"):
    """Writes through a file beside path, so that an interrupted write
    leaves the old file or none, never half of one."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".pizza-timeline-")
    try:
        with os.fdopen(fd, mode) as f:
            write(f)
        os.chmod(tmp, 0o666 & ~current_umask())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Signals:
    """First Ctrl-C while recording ends the recording early; any other
    Ctrl-C stops at once. SIGTERM and SIGHUP end the recording, or stop."""

    def __init__(self):
        self.recording = False
        self.stop = None
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self.caught)

    def caught(self, signum, frame):
        if self.recording and self.stop is None:
            self.stop = signum
            return
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise Stopped(signum)


def show_time_left(left, shown):
    left = math.ceil(left)
    if sys.stderr.isatty() and left != shown:
        sys.stderr.write(f"\rrecording: {left:4d} s left ")
        sys.stderr.flush()
    return left


def record(program, args, trace, signals):
    """Records the run; returns the parsed run and what went wrong, if anything."""
    contained = namespaces_work()
    if not contained:
        print(f"{NAME}: user namespaces are off here: the run is held in a process group "
              "only, and would outlive a kill -9 of the recorder", file=sys.stderr)
    signals.recording = True	# from here a signal ends the recording, and all is undone
    kernel, why = KernelRecord.start()
    if kernel is None:
        print(f"{NAME}: no kernel record ({why}): merges and arrow times are strace's view",
              file=sys.stderr)
    try:
        recording = Recording(program, args.n, trace, contained)
    except OSError as e:
        if kernel:
            kernel.close()
        raise Failure(f"cannot start the recording: {e.strerror}") from None
    if kernel:
        # Execs of unshare, the namespace's shell and strace come first.
        kernel.follow(recording.root.pid, 3 if contained else 1)
    waker = Waker(recording, args.wake, args.n) if args.wake else None
    ended_early = False
    try:
        deadline = time.monotonic() + args.seconds
        shown = None
        while signals.stop is None:
            if not recording.alive():
                ended_early = True
                break
            now = time.monotonic()
            if now >= deadline:
                break
            shown = show_time_left(deadline - now, shown)
            if waker:
                waker.tick(now)
            if kernel:
                kernel.drain()
            until = min(deadline, now + 0.05, waker.due() if waker else deadline)
            time.sleep(max(0.0, until - time.monotonic()))
    finally:
        ended_at = time.time()
        try:
            recording.end()
        finally:
            if kernel:
                kernel.close()
                if kernel.lost:
                    print(f"{NAME}: the kernel record lost {kernel.lost} events: merges and "
                          "arrow times are strace's view", file=sys.stderr)
        signals.recording = False
        if sys.stderr.isatty():
            sys.stderr.write("\r" + " " * 24 + "\r")
    with open(trace, "a") as f:
        f.write(f"#pizza-timeline recorder {0 if contained else os.getpid()}\n")
        for t, target in (waker.sent if waker else []):
            f.write(f"#pizza-timeline wake {t:.6f} {target}\n")
        if not ended_early:
            f.write(f"#pizza-timeline ended {ended_at:.6f}\n")
        f.writelines(kernel.notes() if kernel else [])
    with open(trace) as f:
        run = parse_trace(f)
    if run is None:
        why = recording.complaints[-1] if recording.complaints else "strace wrote no trace"
        raise Failure(f"{os.path.basename(program)} did not start: {why}")
    if ended_early and run.unended() or recording.forced:
        died = "the recorder died" if ended_early else "the run did not end when asked"
        return run, f"{died}: the trace stops at {run.span:.2f} s"
    return run, None


def verdict(run):
    """What the run itself says went wrong, if anything."""
    coordinator = next(iter(run.processes.values()))
    end = coordinator.end
    failed = isinstance(end, ev.Exit) and end.status != 0
    if failed:
        return f"{run.program} exited with status {end.status}"
    if not run.of(ev.Order):
        return f"{run.program} is not a pizza build: it never printed \"pizza ordered!\""
    if run.errors:
        return f"{run.program} reported a failure on standard error"
    return None


def main(argv=None):
    try:
        args = parse_args(argv)
        program = check_inputs(args)
    except BadInput as e:
        print(f"{NAME}: {e}", file=sys.stderr)
        return 2
    signals = Signals()
    try:
        with tempfile.TemporaryDirectory(prefix=NAME) as tmp:
            if args.from_trace:
                with open(args.from_trace) as f:
                    run = parse_trace(f)
                if run is None:
                    raise Failure(f"{args.from_trace}: no program starts in this trace")
                trouble = None
                for line in run.errors:	# what the run said, as it would have
                    print(line, file=sys.stderr)
            else:
                trace = os.path.join(tmp, "trace")
                run, trouble = record(program, args, trace, signals)
                if args.keep_trace:
                    with open(trace, "rb") as kept:
                        write_atomically(args.keep_trace,
                                         lambda f: shutil.copyfileobj(kept, f), "wb")
        if args.events:
            write_atomically(args.events, lambda f: write_events(run, f))
        if args.trace_events:
            write_atomically(args.trace_events, lambda f: write_trace_events(run, f))
        if signals.stop in (signal.SIGTERM, signal.SIGHUP):
            raise Stopped(signals.stop)
        if trouble:
            raise Failure(trouble)
        wrong = verdict(run)
        if wrong and not run.of(ev.Order):
            raise Failure(wrong)
        from .drawing import draw
        fmt = os.path.splitext(args.out)[1].lower()[1:]
        write_atomically(args.out, lambda f: draw(run, f, fmt, (args.start, args.stop),
                                                     args.students), "wb")
        print(summary(run))
        if wrong:
            raise Failure(wrong)
    except KeyboardInterrupt:
        print(f"{NAME}: interrupted; the run was ended", file=sys.stderr)
        return 130
    except Stopped as e:
        name = signal.Signals(e.signum).name
        print(f"{NAME}: ended by {name}; the run was ended", file=sys.stderr)
        return 128 + e.signum
    except Failure as e:
        print(f"{NAME}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"{NAME}: {e.filename or ''}: {e.strerror}", file=sys.stderr)
        return 1
    return 0

#!/usr/bin/env python3
"""How long pizza-timeline takes after a recording ends: pizza2 with 300
students, recorded for 5, 10 and 20 seconds (the time past the recording
covers ending the run, reading and drawing), then drawn again from the
kept trace, which the goal is judged on. Goal: under 5 s for 20 seconds,
and doubling the seconds at most doubles the time.

Then what the recorder changes in the run it shows, against bare runs,
each run seen through a kernel record of the bench's own (SIGUSR1
generated and found pending): pizza2 with 300 students, and pizza1 20
woken every millisecond, in PAIRS pairs of 20 s runs, bare and recorded
in turn, for bare runs differ from one another. Per pair, recorded /
bare: how long a wave of notices takes from its first to its last (each
follows a take), the share of notices that merge, and the takes a
second, given as the median of the pairs with their least and most; the
merges also counted over all pairs with a 95 % interval, for few merge
in pizza1. The tool's own CPU (the tool and the processes that hold the
run) while it records, against the run's; for pizza1, beside it, that of
the same wakes sent to a bare run by a process of the bench's, which
bounds what a tool that wakes may get to. strace's figures, from the
first two pairs, are for its sentence in the summary. Then pizza2 with
3000 students for 10 s, in pairs: nothing lost, the bare rate kept; its
kept trace read again for the reader's speed and memory. Last, each goal
with its figure, met or not; the status is 1 if one is not.

Then how fast a kept trace is read again (--from-trace), and the memory
that takes: the peak resident size over the trace's size, for a kernel
and a strace recording of pizza2 with 3000 students. Goals: at least
15 MB/s and at most 1.5 MB of memory per MB, each.

Usage: bench/timeline.py [--pairs PAIRS] [--reader] [build/release/bin] [python with matplotlib]
PAIRS is 5 by default (about 11 minutes in all; pizza2 3000 takes at
most 3). --reader: only the last part, the kept traces read again.
Needs root (or a tracefs the user may write) for all but the first part.
"""
import argparse
import math
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = argparse.ArgumentParser(description="pizza-timeline's figures against its goals")
ARGS.add_argument("--pairs", type=int, default=5, help="bare and recorded runs of each figure")
ARGS.add_argument("--reader", action="store_true", help="only the kept traces read again")
ARGS.add_argument("bin", nargs="?", default=os.path.join(HERE, "..", "build", "release", "bin"))
ARGS.add_argument("python", nargs="?", default="/usr/bin/python3", help="a python with matplotlib")
OPTIONS = ARGS.parse_args()
BIN = OPTIONS.bin
PYTHON = OPTIONS.python
TOOL = os.path.join(HERE, "..", "tools", "pizza-timeline")
STUDENTS = 300
SECONDS = [5, 10, 20]
EFFECT_SECONDS = 20
WAVE_GAP = 0.15  # seconds without a notice that end a wave
WAKE_MS = 1
STRACE_PAIRS = 2  # strace's runs are for the summary's sentence only
MANY = 3000  # students of the runs whose traces are read again
# Seconds of each recorder's kept trace: strace slows the run, and its
# trace would be far smaller than the kernel's in as long.
KEPT_SECONDS = {"kernel": 10, "strace": 25}
READS = 3  # the fastest is taken: other work on the machine only slows a read
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from pizza_timeline.kernel_recorder import KernelRecord  # noqa: E402
from pizza_timeline.recorder import Waker, processes  # noqa: E402


def tool(*args):
    done = subprocess.run([PYTHON, TOOL, *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"pizza-timeline {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def below(top):
    parents = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                parents[int(entry)] = int(f.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
    found, todo = set(), [top]
    while todo:
        parent = todo.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in found:
                found.add(pid)
                todo.append(pid)
    return found


def waves(times):
    """Seconds from the first to the last notice of each wave, the first
    (the start) and the last (cut by the end) left out."""
    spans, first = [], None
    for a, b in zip(times, times[1:] + [float("inf")]):
        first = a if first is None else first
        if b - a > WAVE_GAP:
            spans.append(a - first)
            first = None
    return spans[1:-1]


class Bare:
    """A bare run for the waker: its students as /proc shows them."""

    def __init__(self, top):
        self.top = top
        self.students = []

    def refresh_students(self, now):
        table = processes()
        self.students = sorted(
            ((p, p) for p, (ppid, state, _) in table.items() if ppid == self.top and state != "Z"),
            key=lambda s: s[1],
        )


def cpu_seconds(pid):
    """(whether pid is the run's, the CPU seconds of its threads), (False,
    0) once it is gone. The run's are the pizza builds; the rest (the
    tool, strace, the processes that hold the run) are the recorder's.
    The scheduler's count in nanoseconds where there is one: a run may use
    only a few clock ticks in all."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            head, tail = f.read().rsplit(b")", 1)
        theirs = head.split(b"(", 1)[1].startswith(b"pizza")
        fields = tail.split()
        ticks = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return False, 0.0
    try:
        used = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat", "rb") as f:
                used += int(f.read().split()[0])
        return theirs, used / 1e9
    except (OSError, ValueError, IndexError):
        return theirs, ticks


def wake_apart(top, wake, deadline):
    """Wakes the students of top every wake ms until deadline, as the tool
    would, from a process of its own; returns its pid."""
    pid = os.fork()
    if pid:
        return pid
    try:
        waker = Waker(Bare(top), wake / 1000)
        while (now := time.monotonic()) < deadline:
            waker.tick(now)
            time.sleep(max(0.0, min(waker.due(), deadline) - time.monotonic()))
    finally:
        os._exit(0)


def seen(command, seconds, bare, wake=None):
    """One run seen by the bench's own kernel record: its SIGUSR1 sends
    (t, sender, target, merged), the events the record lost, and the CPU
    seconds of the tool itself and of the run while it was recorded,
    from the first look that found the run (the tool's start is not its
    recording) to the last before its end. A bare run with wake is woken
    by a process of this bench's, whose CPU is then the tool's: that of
    the wakes alone."""
    kernel, why = KernelRecord.start()
    if kernel is None:
        sys.exit(f"bench/timeline.py: no kernel record: {why}")
    pids = set()
    first, last = {}, {}
    try:
        run = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True
        )
        started = time.monotonic()
        deadline = started + seconds
        waker = wake_apart(run.pid, wake, deadline) if bare and wake else None
        looked = 0.0
        while run.poll() is None and (not bare or time.monotonic() < deadline):
            now = time.monotonic()
            time.sleep(0.05)
            if now - looked < 0.2:
                continue
            looked = now
            kernel.drain()
            pids |= below(run.pid)
            if now < deadline - 0.5:  # while it records, not after
                last = {p: cpu_seconds(p) for p in pids | {run.pid, waker} - {None}}
                if not first and any(theirs for theirs, _ in last.values()):
                    first = last
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
        run.wait()
        if waker:
            os.waitpid(waker, 0)
    finally:
        kernel.close()
    used = {p: (theirs, s - first.get(p, (theirs, 0.0))[1]) for p, (theirs, s) in last.items()}
    own = sum(s for theirs, s in used.values() if not theirs)
    sends = [s for s in kernel.record.sends if s[1] in pids | {run.pid}]
    return sends, kernel.lost, own, sum(s for theirs, s in used.values() if theirs)


def notices(sends):
    """The notices to the coordinator, the one most sent to, in time order."""
    coordinator = statistics.mode(target for _, _, target, _ in sends)
    return sorted(s for s in sends if s[2] == coordinator)


class Effect:
    """One run's figures: the spread is the median span of a wave
    (pizza2) or of each round of rounds notices (--wake)."""

    def __init__(self, sends, rounds=None):
        sent = notices(sends) if sends else []
        times = [t for t, *_ in sent]
        if rounds:
            spans = [
                times[i + rounds - 1] - times[i] for i in range(0, len(times) - rounds + 1, rounds)
            ][1:-1]
        else:
            spans = waves(times)
        self.spread = statistics.median(spans) if spans else float("nan")
        self.notices = len(sent)
        self.merged = sum(1 for s in sent if s[3])
        self.share = self.merged / max(self.notices, 1)
        self.rate = (len(times) - 1) / (times[-1] - times[0]) if len(times) > 1 else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


def spread_of(values):
    """'median (min-max)' of ratios."""
    values = [v for v in values if v == v]
    if not values:
        return float("nan"), "no figure"
    mid = statistics.median(values)
    return mid, f"{mid:.2f}x ({min(values):.2f}-{max(values):.2f})"


def pooled(bare, recorded):
    """The merge rate over every pair: (merged share recorded / bare,
    its 95 % interval, the counts), as merges are counts of rare events."""
    mb, nb = sum(e.merged for e in bare), sum(e.notices for e in bare)
    mr, nr = sum(e.merged for e in recorded), sum(e.notices for e in recorded)
    counts = f"{mr} of {nr} notices merged recorded, {mb} of {nb} bare"
    if not (nb and nr):
        return float("nan"), (float("nan"), float("nan")), counts
    if not mb:  # none merged bare: as many recorded only if none merged there
        return (1.0 if not mr else float("inf")), (float("nan"), float("nan")), counts
    if not mr:
        return 0.0, (float("nan"), float("nan")), counts
    value = (mr / nr) / (mb / nb)
    wide = 1.96 * math.sqrt(1 / mr + 1 / mb)
    return value, (value * math.exp(-wide), value * math.exp(wide)), counts


class Figure:
    """One program's pairs, bare then recorded in turn, and its strace runs."""

    def __init__(self, title, command, wake, rounds, pairs, tmp):
        self.title, self.command, self.wake, self.rounds = title, command, wake, rounds
        self.bare = []
        self.runs = {"kernel": [], "strace": []}  # recorder: [(Effect, own, run CPU)]
        self.tmp = tmp
        self.wakes = []  # the CPU of a bare run's wakes, against the run's
        for i in range(pairs):
            sends, _, own, run_cpu = seen(command, EFFECT_SECONDS, True, wake)
            self.bare.append(Effect(sends, rounds))
            self.wakes.append(ratio(own, run_cpu))
            for recorder in ("kernel", "strace") if i < STRACE_PAIRS else ("kernel",):
                self.record(recorder)

    def record(self, recorder):
        extra = ["--wake", str(self.wake)] if self.wake else []
        sends, _, own, run_cpu = seen(
            [
                PYTHON,
                TOOL,
                "-s",
                str(EFFECT_SECONDS),
                "--recorder",
                recorder,
                *extra,
                "-o",
                os.path.join(self.tmp, "effect.png"),
                *self.command,
            ],
            EFFECT_SECONDS,
            False,
        )
        self.runs[recorder].append((Effect(sends, self.rounds), own, run_cpu))

    def report(self):
        """Prints the figures; returns the goals of the kernel recorder."""
        b = self.bare
        print(
            f"{self.title}: {len(b)} bare runs, a wave {spread_of([e.spread * 1000 for e in b])[1]}"
            f" ms, merged {spread_of([e.share * 100 for e in b])[1]} %, "
            f"{spread_of([e.rate for e in b])[1]} takes a second".replace("x (", " (")
        )
        goals = []
        for recorder, runs in self.runs.items():
            paired = list(zip(b, runs))
            spread, spread_text = spread_of([ratio(r.spread, e.spread) for e, (r, _, _) in paired])
            rate, rate_text = spread_of([ratio(r.rate, e.rate) for e, (r, _, _) in paired])
            _, share_text = spread_of([ratio(r.share, e.share) for e, (r, _, _) in paired])
            merged, (low, high), counts = pooled([e for e, _ in paired], [r for r, _, _ in runs])
            cpu, cpu_text = spread_of([ratio(own, run_cpu) for _, own, run_cpu in runs])
            if self.wake:
                cpu_text += f"; its wakes alone, bare: {spread_of(self.wakes)[1]}"
            print(
                f"  {recorder}, {len(paired)} pairs, recorded / bare: spread {spread_text}, "
                f"takes per second {rate_text}, merge rate {share_text}; pooled "
                f"{merged:.2f}x (95 % {low:.2f}-{high:.2f}: {counts}); "
                f"the tool's own CPU {cpu_text} the run's"
            )
            if recorder != "kernel":
                continue
            thin = "" if 0.9 <= low and high <= 1.1 else " (thin: the interval passes the goal's)"
            goals += [
                (f"{self.title}: wave spread", spread_text, "<= 1.1x", spread <= 1.1),
                (
                    f"{self.title}: merge rate",
                    f"{merged:.2f}x, 95 % {low:.2f}-{high:.2f}{thin}",
                    "0.9-1.1x",
                    0.9 <= merged <= 1.1,
                ),
                (f"{self.title}: takes per second", rate_text, ">= 0.98x", rate >= 0.98),
                (f"{self.title}: the tool's own CPU", cpu_text, "<= 0.5x the run's", cpu <= 0.5),
            ]
        return goals


def recorder_effect(tmp, pairs):
    """Each goal and whether it holds; strace's figures beside, for its
    sentence in the summary."""
    pizza2 = Figure(
        f"pizza2 {STUDENTS}", [os.path.join(BIN, "pizza2"), str(STUDENTS)], None, None, pairs, tmp
    )
    pizza1 = Figure(
        f"pizza1 20 --wake {WAKE_MS}", [os.path.join(BIN, "pizza1"), "20"], WAKE_MS, 20, pairs, tmp
    )
    return pizza2.report() + pizza1.report()


def many_students(tmp, pairs):
    """pizza2 3000 for 10 s: nothing lost, the bare rate kept; and the
    first one's kept trace, for the reader."""
    command = [os.path.join(BIN, "pizza2"), "3000"]
    seconds = 10
    trace = os.path.join(tmp, "3000.ktrace")
    rates, cpus, told = [], [], 0
    for i in range(pairs):
        bare = Effect(seen(command, seconds, True)[0])
        keep = ["--keep-trace", trace] if i == 0 else []
        sends, lost, own, run_cpu = seen(
            [
                PYTHON,
                TOOL,
                "-s",
                str(seconds),
                *keep,
                "-o",
                os.path.join(tmp, "3000.png"),
                *command,
            ],
            seconds,
            False,
        )
        rates.append(ratio(Effect(sends).rate, bare.rate))
        cpus.append(ratio(own, run_cpu))
        if i == 0:
            with open(trace, "rb") as f:
                told = sum(
                    int(line.split()[2]) for line in f if line.startswith(b"#pizza-timeline klost ")
                )
    rate, rate_text = spread_of(rates)
    _, cpu_text = spread_of(cpus)
    print(
        f"pizza2 3000, {seconds} s, {pairs} pairs: {rate_text} the bare rate, {told} events "
        f"lost in the kept one; the tool's own CPU {cpu_text} the run's"
    )
    return [
        ("pizza2 3000: events lost", str(told), "none", told == 0),
        ("pizza2 3000: takes per second", rate_text, ">= 0.98x", rate >= 0.98),
    ], trace


def kept_trace(tmp, recorder):
    """A kept trace of pizza2 with MANY students, recorded by recorder."""
    trace = os.path.join(tmp, f"{MANY}.{recorder}.trace")
    seconds = KEPT_SECONDS[recorder]
    tool(
        "-s",
        str(seconds),
        "--recorder",
        recorder,
        "--keep-trace",
        trace,
        "-o",
        os.path.join(tmp, f"{MANY}.png"),
        os.path.join(BIN, "pizza2"),
        str(MANY),
    )
    return trace


# The reader as --from-trace runs it, alone in a process: its peak
# resident size past what the imports hold. Read from /proc, as a child's
# ru_maxrss starts at its parent's size when it forked.
READ = (
    "import sys, time; sys.path.insert(0, sys.argv[1]); "
    "from pizza_timeline.trace import read_trace\n"
    "def kb(key):\n"
    "    with open('/proc/self/status') as f:\n"
    "        return next(int(line.split()[1]) for line in f if line.startswith(key))\n"
    "base = kb('VmRSS:'); t = time.monotonic(); read_trace(open(sys.argv[2], 'rb'))\n"
    "print(time.monotonic() - t, kb('VmHWM:') - base)"
)


def read_again(recorder, trace):
    """(MB/s, MB of memory per MB) of a trace read again, the fastest of
    READS reads and the most memory any took."""
    size = os.path.getsize(trace) / 1e6
    where = os.path.join(HERE, "..", "tools")
    took, grew = [], []
    for _ in range(READS):
        done = subprocess.run(
            [PYTHON, "-c", READ, where, trace], capture_output=True, text=True, check=True
        )
        seconds, kilobytes = map(float, done.stdout.split())
        took.append(seconds)
        grew.append(kilobytes)
    speed, memory = size / min(took), max(grew) / 1024 / size
    print(
        f"--from-trace of a {recorder} trace, {size:.1f} MB: {speed:.1f} MB/s, "
        f"{memory:.2f} MB of memory per MB"
    )
    return [
        (f"--from-trace, {recorder}: speed", f"{speed:.1f} MB/s", ">= 15 MB/s", speed >= 15),
        (
            f"--from-trace, {recorder}: memory",
            f"{memory:.2f} MB per MB",
            "<= 1.5 MB per MB",
            memory <= 1.5,
        ),
    ]


def reader(tmp, kernel_trace=None):
    """The goals of reading kept traces again, of each recorder; the
    kernel's may be one already kept."""
    goals = []
    for recorder in ("kernel", "strace"):
        trace = kernel_trace if recorder == "kernel" and kernel_trace else None
        goals += read_again(recorder, trace or kept_trace(tmp, recorder))
    return goals


def wake_rate(tmp):
    events = os.path.join(tmp, "wake.jsonl")
    seconds = 5
    tool(
        "-s",
        str(seconds),
        "--wake",
        str(WAKE_MS),
        "-o",
        os.path.join(tmp, "wake.png"),
        "--events",
        events,
        os.path.join(BIN, "pizza1"),
        "20",
    )
    with open(events) as f:
        wakes = sum(1 for line in f if '"event": "wake"' in line)
    print(
        f"pizza1 20 --wake {WAKE_MS}: {wakes / seconds:.0f} wakes a second "
        f"(asked {1000 / WAKE_MS:.0f})"
    )


def main():
    times = {}
    pairs = max(OPTIONS.pairs, 1)
    if OPTIONS.reader:
        with tempfile.TemporaryDirectory() as tmp:
            goals = reader(tmp)
        return report(goals)
    with tempfile.TemporaryDirectory() as tmp:
        for seconds in SECONDS:
            trace = os.path.join(tmp, f"{seconds}.trace")
            started = time.monotonic()
            tool(
                "-s",
                str(seconds),
                "-o",
                os.path.join(tmp, "rec.png"),
                "--keep-trace",
                trace,
                os.path.join(BIN, "pizza2"),
                str(STUDENTS),
            )
            after = time.monotonic() - started - seconds  # ending the run, reading, drawing
            with open(trace) as f:
                lines = sum(1 for _ in f)
            started = time.monotonic()
            tool(
                "--from-trace",
                trace,
                "-o",
                os.path.join(tmp, f"{seconds}.png"),
                "--events",
                os.path.join(tmp, "e.jsonl"),
            )
            times[seconds] = time.monotonic() - started
            print(
                f"pizza2 {STUDENTS}, {seconds:2d} s: {lines:6d} trace lines; "
                f"{after:.2f} s after the recording; read and drawn again in "
                f"{times[seconds]:.2f} s",
                flush=True,
            )
        many, kernel_trace = many_students(tmp, min(pairs, 3))
        goals = recorder_effect(tmp, pairs) + many + reader(tmp, kernel_trace)
        wake_rate(tmp)
    worst = max(times[b] / times[a] for a, b in zip(SECONDS, SECONDS[1:]))
    goals += [
        ("pizza2 300, 20 s: redrawn", f"{times[20]:.2f} s", "< 5 s", times[20] < 5),
        ("doubling the seconds", f"{worst:.2f}x the time", "<= 2x", worst <= 2),
    ]
    return report(goals)


def report(goals):
    """Each goal with its figure, met or not; 1 if one is not."""
    width = max(len(goal) for goal, *_ in goals)
    figures = max(len(figure) for _, figure, *_ in goals)
    for goal, figure, wanted, met in goals:
        met_text = "met" if met else "NOT MET"
        print(f"{goal:{width}s}  {figure:{figures}s}  goal {wanted:17s}  {met_text}")
    return 0 if all(met for *_, met in goals) else 1


if __name__ == "__main__":
    sys.exit(main())

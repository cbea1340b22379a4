#!/usr/bin/env python3
"""How long pizza-timeline takes after a recording ends: pizza2 with 300
students, recorded for 5, 10 and 20 seconds (the time past the recording
covers ending the run, reading and drawing), then drawn again from the
kept trace, which the goal is judged on. Goal: under 5 s for 20 seconds,
and doubling the seconds at most doubles the time.

Then what the recorder changes in the run it shows: pizza2 with 300
students for 20 s, bare and under the tool, each seen through a kernel
record of the bench's own (SIGUSR1 generated and found pending): how long
a wave of notices takes from its first to its last (each follows a take),
and the share of notices that merge, as ratios recorded / bare. With
--wake, the rate of wakes reached, which load bounds.

Then how fast a kept trace is read again (--from-trace), and the memory
that takes: the peak resident size over the trace's size, for a kernel
and a strace recording of pizza2 with 3000 students. Goals: at least
15 MB/s and at most 1.5 MB of memory per MB, each.

Usage: bench/timeline.py [--reader] [build/release/bin] [python with matplotlib]
--reader: only the last part, the kept traces read again.
Needs root (or a tracefs the user may write) for all but the first part.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
READER_ONLY = "--reader" in sys.argv[1:]
ARGS = [a for a in sys.argv[1:] if a != "--reader"]
BIN = ARGS[0] if ARGS else os.path.join(HERE, "..", "build", "release", "bin")
PYTHON = ARGS[1] if len(ARGS) > 1 else "/usr/bin/python3"
TOOL = os.path.join(HERE, "..", "tools", "pizza-timeline")
STUDENTS = 300
SECONDS = [5, 10, 20]
EFFECT_SECONDS = 20
WAVE_GAP = 0.15  # seconds without a notice that end a wave
WAKE_MS = 1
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
    """(whether pid is the run's, utime + stime of pid alone), (False, 0)
    once it is gone. The run's are the pizza builds; the rest (the tool,
    strace, the processes that hold the run) are the recorder's."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            head, tail = f.read().rsplit(b")", 1)
        fields = tail.split()
        return (
            head.split(b"(", 1)[1].startswith(b"pizza"),
            (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"),
        )
    except (OSError, ValueError, IndexError):
        return False, 0.0


def seen(command, seconds, bare, wake=None):
    """The run's SIGUSR1 sends as the kernel saw them, (t, sender, target,
    merged), and the CPU seconds of the tool itself and of the run while
    it was recorded. A bare run with wake is woken by this bench."""
    kernel, why = KernelRecord.start()
    if kernel is None:
        sys.exit(f"bench/timeline.py: no kernel record: {why}")
    pids = set()
    cpu = {}
    try:
        run = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True
        )
        waker = Waker(Bare(run.pid), wake / 1000) if bare and wake else None
        started = time.monotonic()
        deadline = started + seconds
        looked = 0.0
        while run.poll() is None and (not bare or time.monotonic() < deadline):
            now = time.monotonic()
            if waker:
                waker.tick(now)
                time.sleep(max(0.0, min(waker.due(), now + 0.05) - time.monotonic()))
            else:
                time.sleep(0.05)
            if now - looked < 0.2:  # a walk of /proc takes longer than a wake's period
                continue
            looked = now
            kernel.drain()
            pids |= below(run.pid)
            if not bare and now < deadline - 0.5:  # while it records, not after
                cpu = {p: cpu_seconds(p) for p in pids | {run.pid}}
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
        run.wait()
    finally:
        kernel.close()
    own = sum(seconds for theirs, seconds in cpu.values() if not theirs)
    sends = [s for s in kernel.record.sends if s[1] in pids | {run.pid}]
    return sends, kernel.lost, own, sum(seconds for theirs, seconds in cpu.values() if theirs)


def notices(sends):
    """The notices to the coordinator, the one most sent to, in time order."""
    coordinator = statistics.mode(target for _, _, target, _ in sends)
    return sorted(s for s in sends if s[2] == coordinator)


def effect(sends, rounds=None):
    """(spread, merged share, notices a second): the spread is the median
    span of a wave (pizza2) or of each round of rounds notices (--wake)."""
    sent = notices(sends)
    times = [t for t, *_ in sent]
    if rounds:
        spans = [
            times[i + rounds - 1] - times[i] for i in range(0, len(times) - rounds + 1, rounds)
        ][1:-1]
    else:
        spans = waves(times)
    merged = sum(1 for s in sent if s[3]) / max(len(sent), 1)
    rate = (len(times) - 1) / (times[-1] - times[0]) if len(times) > 1 else float("nan")
    return statistics.median(spans) if spans else float("nan"), merged, rate


def ratios(name, bare, recorded):
    spread, merged, rate = (r / b if b else float("nan") for r, b in zip(recorded, bare))
    print(
        f"  {name:7s}: spread {spread:5.2f}x bare, merge rate {merged:5.2f}x bare, "
        f"takes per second {rate:5.3f}x bare"
    )
    return spread, merged, rate


def recorder_effect(tmp):
    """Each goal and whether it holds; strace's figures beside, for its
    sentence in the summary."""
    results = []
    pizza2 = [os.path.join(BIN, "pizza2"), str(STUDENTS)]
    pizza1 = [os.path.join(BIN, "pizza1"), "20"]
    for title, command, wake, rounds in (
        (f"pizza2 {STUDENTS}", pizza2, None, None),
        ("pizza1 20 --wake 1", pizza1, WAKE_MS, 20),
    ):
        extra = ["--wake", str(wake)] if wake else []
        bare = effect(seen(command, EFFECT_SECONDS, True, wake)[0], rounds)
        print(
            f"{title}: bare, a wave {bare[0] * 1000:.1f} ms, {bare[1]:.1%} merged, "
            f"{bare[2]:.0f} takes a second"
        )
        for recorder in ("kernel", "strace"):
            sends, lost, own, run_cpu = seen(
                [
                    PYTHON,
                    TOOL,
                    "-s",
                    str(EFFECT_SECONDS),
                    "--recorder",
                    recorder,
                    *extra,
                    "-o",
                    os.path.join(tmp, "effect.png"),
                    *command,
                ],
                EFFECT_SECONDS,
                False,
            )
            spread, merged, rate = ratios(recorder, bare, effect(sends, rounds))
            print(
                f"  {recorder:7s}: the tool's own CPU {own:.2f} s, "
                f"{own / max(run_cpu, 1e-9):.2f}x the run's ({run_cpu:.2f} s)"
            )
            if recorder == "kernel":
                results += [
                    (f"{title}: spread <= 1.1x", spread <= 1.1),
                    (f"{title}: merge rate 0.9-1.1x", 0.9 <= merged <= 1.1),
                    (f"{title}: takes per second >= 0.98x", rate >= 0.98),
                    (f"{title}: the tool's CPU <= 0.5x the run's", own <= 0.5 * run_cpu),
                ]
    return results


def many_students(tmp):
    """pizza2 3000 for 10 s: nothing lost, the bare rate kept; and its
    kept trace, for the reader."""
    command = [os.path.join(BIN, "pizza2"), "3000"]
    seconds = 10
    bare = effect(seen(command, seconds, True)[0])
    trace = os.path.join(tmp, "3000.ktrace")
    sends, lost, own, run_cpu = seen(
        [
            PYTHON,
            TOOL,
            "-s",
            str(seconds),
            "--keep-trace",
            trace,
            "-o",
            os.path.join(tmp, "3000.png"),
            *command,
        ],
        seconds,
        False,
    )
    with open(trace, "rb") as f:
        told = sum(int(line.split()[2]) for line in f if line.startswith(b"#pizza-timeline klost "))
    rate = effect(sends)[2] / bare[2]
    print(
        f"pizza2 3000, {seconds} s: {rate:.3f}x the bare rate, {told} events lost; "
        f"the tool's own CPU {own / max(run_cpu, 1e-9):.2f}x the run's"
    )
    return [
        ("pizza2 3000: no event lost", told == 0),
        ("pizza2 3000: >= 0.98x the bare rate", rate >= 0.98),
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
        (f"--from-trace of a {recorder} trace >= 15 MB/s", speed >= 15),
        (f"--from-trace of a {recorder} trace <= 1.5 MB of memory per MB", memory <= 1.5),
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
    if READER_ONLY:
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
                f"{times[seconds]:.2f} s"
            )
        many, kernel_trace = many_students(tmp)
        goals = recorder_effect(tmp) + many + reader(tmp, kernel_trace)
        wake_rate(tmp)
    worst = max(times[b] / times[a] for a, b in zip(SECONDS, SECONDS[1:]))
    print(
        f"20 s run: {times[20]:.2f} s (goal under 5 s); "
        f"doubling the seconds multiplies the time by at most {worst:.2f} (goal 2)"
    )
    goals += [("20 s run redrawn under 5 s", times[20] < 5), ("doubling at most 2x", worst <= 2)]
    return report(goals)


def report(goals):
    for goal, met in goals:
        print(f"{'met' if met else 'MISSED'}: {goal}")
    return 0 if all(met for _, met in goals) else 1


if __name__ == "__main__":
    sys.exit(main())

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

Usage: bench/timeline.py [build/release/bin] [python with matplotlib]
Needs root (or a tracefs the user may write) for the second part.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "bin")
PYTHON = sys.argv[2] if len(sys.argv) > 2 else "/usr/bin/python3"
TOOL = os.path.join(HERE, "..", "tools", "pizza-timeline")
STUDENTS = 300
SECONDS = [5, 10, 20]
EFFECT_SECONDS = 20
WAVE_GAP = 0.15	# seconds without a notice that end a wave
WAKE_MS = 1
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from pizza_timeline.kernel_recorder import KernelRecord	# noqa: E402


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


def seen_by_the_kernel(command, seconds, bare):
    """The run's SIGUSR1 sends, (t, sender, target, merged), as the kernel saw them."""
    kernel, why = KernelRecord.start()
    if kernel is None:
        sys.exit(f"bench/timeline.py: no kernel record: {why}")
    pids = set()
    try:
        run = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               start_new_session=True)
        deadline = time.monotonic() + seconds
        while run.poll() is None and (not bare or time.monotonic() < deadline):
            kernel.drain()
            pids |= below(run.pid)
            time.sleep(0.2)
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
        run.wait()
    finally:
        kernel.close()
    return [s for s in kernel.record.sends if s[1] in pids | {run.pid}]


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


def effect(sends):
    coordinator = statistics.mode(target for _, _, target, _ in sends)
    notices = sorted(s for s in sends if s[2] == coordinator)
    spans = waves([t for t, *_ in notices])
    merged = sum(1 for s in notices if s[3]) / max(len(notices), 1)
    return statistics.median(spans) if spans else float("nan"), merged, len(spans)


def recorder_effect(tmp):
    program = os.path.join(BIN, "pizza2")
    bare = effect(seen_by_the_kernel([program, str(STUDENTS)], EFFECT_SECONDS, True))
    recorded = effect(seen_by_the_kernel(
        [PYTHON, TOOL, "-s", str(EFFECT_SECONDS), "-o", os.path.join(tmp, "effect.png"),
         program, str(STUDENTS)], EFFECT_SECONDS, False))
    for name, (spread, merged, count) in (("bare", bare), ("recorded", recorded)):
        print(f"pizza2 {STUDENTS} {name:8s}: a wave of notices spreads over "
              f"{spread * 1000:4.0f} ms (median of {count}); {merged:5.1%} of notices merge")
    print(f"the recorder: waves {recorded[0] / bare[0]:.1f} times as long, "
          f"merges {recorded[1] / bare[1]:.2f} times as frequent")


def wake_rate(tmp):
    events = os.path.join(tmp, "wake.jsonl")
    seconds = 5
    tool("-s", str(seconds), "--wake", str(WAKE_MS), "-o", os.path.join(tmp, "wake.png"),
         "--events", events, os.path.join(BIN, "pizza1"), "20")
    with open(events) as f:
        wakes = sum(1 for line in f if '"event": "wake"' in line)
    print(f"pizza1 20 --wake {WAKE_MS}: {wakes / seconds:.0f} wakes a second "
          f"(asked {1000 / WAKE_MS:.0f})")


def main():
    times = {}
    with tempfile.TemporaryDirectory() as tmp:
        for seconds in SECONDS:
            trace = os.path.join(tmp, f"{seconds}.strace")
            started = time.monotonic()
            tool("-s", str(seconds), "-o", os.path.join(tmp, "rec.png"), "--keep-trace", trace,
                 os.path.join(BIN, "pizza2"), str(STUDENTS))
            after = time.monotonic() - started - seconds	# ending the run, reading, drawing
            with open(trace) as f:
                lines = sum(1 for _ in f)
            started = time.monotonic()
            tool("--from-trace", trace, "-o", os.path.join(tmp, f"{seconds}.png"),
                 "--events", os.path.join(tmp, "e.jsonl"))
            times[seconds] = time.monotonic() - started
            print(f"pizza2 {STUDENTS}, {seconds:2d} s: {lines:6d} trace lines; "
                  f"{after:.2f} s after the recording; read and drawn again in "
                  f"{times[seconds]:.2f} s")
        recorder_effect(tmp)
        wake_rate(tmp)
    worst = max(times[b] / times[a] for a, b in zip(SECONDS, SECONDS[1:]))
    print(f"20 s run: {times[20]:.2f} s (goal under 5 s); "
          f"doubling the seconds multiplies the time by at most {worst:.2f} (goal 2)")
    return 0 if times[20] < 5 and worst <= 2 else 1


if __name__ == "__main__":
    sys.exit(main())

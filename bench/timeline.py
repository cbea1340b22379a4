#!/usr/bin/env python3
"""How long pizza-timeline takes after a recording ends: pizza2 with 300
students, recorded for 5, 10 and 20 seconds (the time past the recording
covers ending the run, reading and drawing), then drawn again from the
kept trace, which the goal is judged on. Goal: under 5 s for 20 seconds, and doubling the seconds at most
doubles the time.

Usage: bench/timeline.py [build/release/bin] [python with matplotlib]
"""
import os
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


def tool(*args):
    done = subprocess.run([PYTHON, TOOL, *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"pizza-timeline {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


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
    worst = max(times[b] / times[a] for a, b in zip(SECONDS, SECONDS[1:]))
    print(f"20 s run: {times[20]:.2f} s (goal under 5 s); "
          f"doubling the seconds multiplies the time by at most {worst:.2f} (goal 2)")
    return 0 if times[20] < 5 and worst <= 2 else 1


if __name__ == "__main__":
    sys.exit(main())

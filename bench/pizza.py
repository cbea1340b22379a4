#!/usr/bin/env python3
"""Takes per second of pizza2 and pizza5 against the ideal, with 3, 100 and
1000 students, and the CPU each take costs.

The ideal is one take per student per eating second; for pizza5, 8 takes in
9 reads, since each order costs one empty read.

Usage: bench/pizza.py [build/release/bin] [seconds per run]
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

BIN = (
    sys.argv[1]
    if len(sys.argv) > 1
    else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "release", "bin")
)
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
BUILDS = [
    ("pizza2", 1.0, True),
    ("pizza5", 8 / 9, False),
]  # name, share of reads that take, coordinator stays
STUDENTS = [3, 100, 1000]


def members(pgid):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            # Bytes: a process's name may be any bytes, UTF-8 or not.
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != b"Z" and int(fields[2]) == pgid:
            found.append(int(name))
    return found


def cpu_ns(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/schedstat", "rb") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def takes(path):
    with open(path, "rb") as f:
        return f.read().count(b"takes piece")


def measure(program, students, share, stays):
    with tempfile.NamedTemporaryFile() as out:
        p = subprocess.Popen(
            [os.path.join(BIN, program), str(students)], stdout=out, start_new_session=True
        )
        try:
            expected = students + (1 if stays else 0)
            deadline = time.monotonic() + 30
            while len(members(p.pid)) < expected and time.monotonic() < deadline:
                time.sleep(0.05)
            created = len(members(p.pid)) - (1 if stays and p.poll() is None else 0)
            time.sleep(1.5)  # past the start, into the steady pace
            # Takes come in waves, one a second: count them over exactly
            # SECONDS, and read the slow /proc outside that window.
            c0 = cpu_ns(members(p.pid))
            t0, n0 = time.monotonic(), takes(out.name)
            time.sleep(max(0.0, t0 + SECONDS - time.monotonic()))
            t1, n1 = time.monotonic(), takes(out.name)
            c1 = cpu_ns(members(p.pid))
        finally:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    rate = (n1 - n0) / (t1 - t0)
    ideal = students * share
    cpu_ms = (c1 - c0) / 1e6 / max(n1 - n0, 1)
    print(
        f"{program} {students:5d} students: {rate:8.1f} takes/s, ideal {ideal:7.1f}"
        f" ({100 * rate / ideal:5.1f}%), created {created}/{students},"
        f" {cpu_ms:.3f} ms CPU per take"
    )


def main():
    for program, share, stays in BUILDS:
        for students in STUDENTS:
            measure(program, students, share, stays)
    print("goals at 1000 students: pizza2 97%, pizza5 85% of the ideal; under 1 ms CPU per take")


if __name__ == "__main__":
    main()

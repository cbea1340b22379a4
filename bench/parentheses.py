#!/usr/bin/env python3
"""Times parentheses against tr on 64 MiB of source-like text, and measures
its peak memory there and on 10^7 nested brackets.

Usage: bench/parentheses.py [build/release/bin]
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

BIN = (
    sys.argv[1]
    if len(sys.argv) > 1
    else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "release", "bin")
)
SIZE = 64 << 20
PAIRS = 5


def source_like(size):
    """Words, spaces and newlines, with a few percent of nested brackets."""
    rng = random.Random(1)
    words = ["int", "return", "x", "value", "if", "for", "while", "i", "count", "+", "=", ";"]
    out, depth, length = [], [], 0
    while length < size:
        r = rng.random()
        if r < 0.03 and len(depth) < 12:
            c = rng.choice("({[")
            depth.append(c)
        elif r < 0.06 and depth:
            c = {"(": ")", "{": "}", "[": "]"}[depth.pop()]
        elif r < 0.16:
            c = "\n"
        else:
            c = rng.choice(words) + " "
        out.append(c)
        length += len(c)
    out.extend({"(": ")", "{": "}", "[": "]"}[c] for c in reversed(depth))
    return "".join(out).encode()


def peak_kib(pid):
    """The process's resident high-water mark so far, from /proc."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(args, stdin=None):
    """Wall seconds and peak resident KiB of one run.

    The peak is read from /proc while it runs: a child's rusage would also
    count the memory of this script, which it shares until its exec."""
    start = time.perf_counter()
    p = subprocess.Popen(args, stdin=stdin, stdout=subprocess.DEVNULL)
    peak = 0
    while p.poll() is None:
        peak = max(peak, peak_kib(p.pid))
        time.sleep(0.005)
    if p.returncode != 0:
        sys.exit(f"{args[0]} failed: {p.returncode}")
    return time.perf_counter() - start, peak


def main():
    parentheses = os.path.join(BIN, "parentheses")
    with tempfile.TemporaryDirectory() as d:
        # Built once as a 1 MiB block, repeated: the checker's work per byte is the same.
        block = source_like(1 << 20)
        flat = os.path.join(d, "flat.txt")
        with open(flat, "wb") as f:
            f.write(block * (SIZE // len(block) + 1))
        deep = os.path.join(d, "deep.txt")
        with open(deep, "wb") as f:
            f.write(b"(" * 10**7)

        ratios, rss = [], 0
        for _ in range(PAIRS):
            ours, rss = run([parentheses, flat])
            with open(flat, "rb") as f:
                theirs, _ = run(["tr", "-cd", "(){}[]"], stdin=f)
            ratios.append(ours / theirs)
            print(f"parentheses {ours:.3f} s   tr {theirs:.3f} s   ratio {ours / theirs:.2f}")
        _, deep_rss = run([parentheses, deep])
        print(f"median ratio to tr: {statistics.median(ratios):.2f} (goal: at most 8)")
        print(f"peak memory, 64 MiB flat file: {rss / 1024:.1f} MiB")
        print(f"peak memory, 10^7 open brackets: {deep_rss / 1024:.1f} MiB")


if __name__ == "__main__":
    main()

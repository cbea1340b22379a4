#!/usr/bin/env python3
"""CPU that grille uses while it waits 5 seconds for a click, on a virtual
X server. Needs Xvfb and xdotool.

Usage: bench/grille.py [build/release/bin]
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "bin")
SECONDS = 5.0


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def main():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
                               "-nolisten", "tcp"], pass_fds=[write_end], start_new_session=True)
    os.close(write_end)
    grille = None
    try:
        display = ":" + os.read(read_end, 16).decode().strip()
        env = dict(os.environ, DISPLAY=display)
        grille = subprocess.Popen([os.path.join(BIN, "grille")], cwd=os.path.join(HERE, "..", "bouton"),
                                  env=env, stdout=subprocess.DEVNULL, start_new_session=True)
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "grille"],
                       env=env, stdout=subprocess.DEVNULL, check=True, timeout=30)
        time.sleep(1)	# past the first drawing
        c0, t0 = cpu_ns(grille.pid), time.monotonic()
        time.sleep(SECONDS)
        c1, t1 = cpu_ns(grille.pid), time.monotonic()
        if grille.poll() is not None:	# a zombie's CPU would read as idle
            sys.exit(f"grille.py: grille ended with status {grille.returncode} while measured")
        share = 100 * (c1 - c0) / 1e9 / (t1 - t0)
        print(f"grille waiting for a click: {share:.2f}% of one core (goal: under 2%)")
    finally:
        for p in (grille, server):
            if p is not None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


if __name__ == "__main__":
    main()

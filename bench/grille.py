#!/usr/bin/env python3
"""CPU that grille uses while it waits 5 seconds for a click, on a virtual
X server, then, where weston is installed, on a Wayland display that weston
shows in a window of that server. Needs Xvfb and xdotool.

Usage: bench/grille.py [build/release/bin]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "bin")
SECONDS = 5.0


def cpu_ns(pid):
    """CPU time of every thread of pid."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def start(args, env=None, **kwargs):
    return subprocess.Popen(args, env=env, start_new_session=True, **kwargs)


def measure(where, env, ready):
    """Starts grille with env, waits until ready() holds, and prints its share of a core."""
    grille = start([os.path.join(BIN, "grille")], env, cwd=os.path.join(HERE, "..", "bouton"),
                   stdout=subprocess.DEVNULL)
    try:
        ready()
        time.sleep(1)	# past the first drawing
        c0, t0 = cpu_ns(grille.pid), time.monotonic()
        time.sleep(SECONDS)
        c1, t1 = cpu_ns(grille.pid), time.monotonic()
        if grille.poll() is not None:	# a zombie's CPU would read as idle
            sys.exit(f"grille.py: grille ended with status {grille.returncode} while measured")
        share = 100 * (c1 - c0) / 1e9 / (t1 - t0)
        print(f"grille waiting for a click, {where}: {share:.2f}% of one core (goal: under 2%)")
    finally:
        stop(grille)


def stop(p):
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()


def main():
    read_end, write_end = os.pipe()
    server = start(["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0", "640x480x24",
                    "-nolisten", "tcp"], pass_fds=[write_end])
    os.close(write_end)
    weston = None
    runtime = tempfile.mkdtemp()
    try:
        display = ":" + os.read(read_end, 16).decode().strip()
        env = dict(os.environ, DISPLAY=display)
        env.pop("WAYLAND_DISPLAY", None)
        measure("on X", env, lambda: subprocess.run(
            ["xdotool", "search", "--sync", "--onlyvisible", "--name", "^grille$"],
            env=env, stdout=subprocess.DEVNULL, check=True, timeout=30))
        if shutil.which("weston") is None:
            print("weston is not installed: not measured on Wayland")
            return
        env["XDG_RUNTIME_DIR"] = runtime
        weston = start(["weston", "--backend=x11-backend.so", "--shell=kiosk-shell.so",
                        "--use-pixman", "--no-config", "--idle-time=0", "--width=450",
                        "--height=450", "--socket=bench"], env, stderr=subprocess.DEVNULL)
        socket = os.path.join(runtime, "bench")
        deadline = time.monotonic() + 30
        while not os.path.exists(socket):
            if time.monotonic() > deadline or weston.poll() is not None:
                sys.exit("grille.py: weston did not start")
            time.sleep(0.1)
        wayland = dict(env, DISPLAY="", WAYLAND_DISPLAY="bench")
        measure("on Wayland", wayland, lambda: time.sleep(2))
    finally:
        for p in (weston, server):
            if p is not None:
                stop(p)
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    main()

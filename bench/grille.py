#!/usr/bin/env python3
"""What grille costs, against its goals: at rest, its wake-ups a second and
its share of a core while it waits for a click (60 seconds by default);
clicks that a storm of 1,000 at 20 and 5 ms spacing leaves unanswered;
its memory and threads, their growth over 10,000 more clicks, and its CPU
time a click. On a virtual X server, then, where weston is installed, on a
Wayland display that weston shows in a window of that server, where its
memory may be at most twice what it is on X. Needs Xvfb and xdotool.

A click made while grille is busy drawing the last choice is thrown away
by design, so a few lost ones at 5 ms may be the machine's load.

Usage: bench/grille.py [build/release/bin [idle seconds]]
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(
    sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "bin")
)
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0


def cpu_ns(pid):
    """CPU time of every thread of pid."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def start(args, env=None, **kwargs):
    return subprocess.Popen(args, env=env, start_new_session=True, **kwargs)


def status(pid, field):
    """A number from /proc/pid/status: kB for sizes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kb(pid):
    return status(pid, "VmRSS")


def wake_ups(pid):
    """Times any thread of pid was woken from a sleep."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        total += status(f"{pid}/task/{tid}", "voluntary_ctxt_switches")
    return total


def answers(out, quiet=2.0):
    """Lines read from out until none comes for `quiet` seconds."""
    count = 0
    while True:
        ready, _, _ = select.select([out], [], [], quiet)
        if not ready:
            return count
        data = os.read(out.fileno(), 65536)
        if not data:
            return count
        count += data.count(b"\n")


def storm(env, window, clicks, delay_ms):
    """Clicks button 1 of window `clicks` times, delay_ms apart."""
    subprocess.run(
        [
            "xdotool",
            "mousemove",
            "--window",
            window,
            "300",
            "150",
            "click",
            "--repeat",
            str(clicks),
            "--delay",
            str(delay_ms),
            "1",
        ],
        env=env,
        check=True,
        timeout=600,
    )


def measure(where, env, ready, xenv=None):
    """Starts grille with env, waits until ready() gives the window to click,
    prints what it costs, and returns its memory in kB after the clicks;
    xenv is the environment of the X clients, env's by default."""
    xenv = xenv or env
    grille = start(
        [os.path.join(BIN, "grille")],
        env,
        cwd=os.path.join(HERE, "..", "bouton"),
        stdout=subprocess.PIPE,
    )
    try:
        window = ready()
        time.sleep(1)  # past the first drawing
        c0, w0, t0 = cpu_ns(grille.pid), wake_ups(grille.pid), time.monotonic()
        time.sleep(SECONDS)
        c1, w1, t1 = cpu_ns(grille.pid), wake_ups(grille.pid), time.monotonic()
        if grille.poll() is not None:  # a zombie's CPU would read as idle
            sys.exit(f"grille.py: grille ended with status {grille.returncode} while measured")
        share = 100 * (c1 - c0) / 1e9 / (t1 - t0)
        rate = (w1 - w0) / (t1 - t0)
        print(
            f"at rest {where}, over {t1 - t0:.0f} s: {rate:.2f} wake-ups a second"
            f" (goal: at most 1), {share:.3f}% of one core (goal: at most 0.05%)"
        )
        for delay in (20, 5):
            storm(xenv, window, 1000, delay)
            lost = 1000 - answers(grille.stdout)
            print(f"1,000 clicks {delay} ms apart, {where}: {lost} lost")
        before, c0 = rss_kb(grille.pid), cpu_ns(grille.pid)
        storm(xenv, window, 10000, 1)
        answered = answers(grille.stdout)
        after, c1 = rss_kb(grille.pid), cpu_ns(grille.pid)
        print(
            f"memory {where}: {after} kB, {status(grille.pid, 'Threads')} threads;"
            f" {after - before:+d} kB over {answered} answered clicks (goal: no growth)"
        )
        print(
            f"CPU time a click {where}: {(c1 - c0) / 1e6 / max(answered, 1):.2f} ms"
            " (goal: at most 2 ms)"
        )
        return after
    finally:
        stop(grille)


def window_named(env, name, by="--name"):
    found = subprocess.run(
        ["xdotool", "search", "--sync", "--onlyvisible", by, f"^{name}$"],
        env=env,
        stdout=subprocess.PIPE,
        text=True,
        check=True,
        timeout=30,
    )
    return found.stdout.split()[0]


def stop(p):
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()


def main():
    read_end, write_end = os.pipe()
    server = start(
        [
            "Xvfb",
            "-displayfd",
            str(write_end),
            "-noreset",
            "-screen",
            "0",
            "640x480x24",
            "-nolisten",
            "tcp",
        ],
        pass_fds=[write_end],
    )
    os.close(write_end)
    weston = None
    runtime = tempfile.mkdtemp()
    try:
        display = ":" + os.read(read_end, 16).decode().strip()
        env = dict(os.environ, DISPLAY=display)
        env.pop("WAYLAND_DISPLAY", None)
        on_x = measure("on X", env, lambda: window_named(env, "grille"))
        if shutil.which("weston") is None:
            print("weston is not installed: not measured on Wayland")
            return
        env["XDG_RUNTIME_DIR"] = runtime
        weston = start(
            [
                "weston",
                "--backend=x11-backend.so",
                "--shell=kiosk-shell.so",
                "--use-pixman",
                "--no-config",
                "--idle-time=0",
                "--width=450",
                "--height=450",
                "--socket=bench",
            ],
            env,
            stderr=subprocess.DEVNULL,
        )
        socket = os.path.join(runtime, "bench")
        deadline = time.monotonic() + 30
        while not os.path.exists(socket):
            if time.monotonic() > deadline or weston.poll() is not None:
                sys.exit("grille.py: weston did not start")
            time.sleep(0.1)
        wayland = dict(env, DISPLAY="", WAYLAND_DISPLAY="bench")
        output = window_named(env, "Weston Compositor", "--class")
        on_wayland = measure("on Wayland", wayland, lambda: time.sleep(2) or output, env)
        print(
            f"memory on Wayland: {on_wayland / max(on_x, 1):.1f} times that on X"
            " (goal: at most 2)"
        )
    finally:
        for p in (weston, server):
            if p is not None:
                stop(p)
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    main()

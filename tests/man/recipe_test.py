#!/usr/bin/env python3
"""The line pizza1(1) gives for ending a run's group, typed as it shows it,
ends every process of a run from the number of one student.

    recipe_test.py MAN_FOLDER BIN_FOLDER

The line is taken from the page rendered by mandoc, its word "pid" made a
student's number, and run by sh and by bash where they are installed: with
ps as it is, and with a ps whose columns are wider than the numbers, as
procps pads any number shorter than its column (the number is too wide to
be padded wherever pids have grown large). Exit status 77 without mandoc
or ps.
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Callable

DEADLINE = 30  # seconds for a run to start or end, on a loaded machine
PR_SET_CHILD_SUBREAPER = 36
PROGRAM = ("pizza4", "2")  # its students outlive their coordinator


def recipe(page: str) -> str | None:
    out = subprocess.run(["mandoc", "-Tutf8", page], check=True, capture_output=True, text=True)
    text = re.sub(".\b", "", out.stdout)
    found = re.search(r"^\s*\$ (kill .*pgid.*)$", text, re.M)
    return found.group(1) if found else None


def group_of(pid: int) -> list[int]:
    """The live processes of group pid, from /proc; zombies are ended."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != b"Z" and int(fields[2]) == pid:
            members.append(int(name))
    return members


def reap() -> None:
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def wait_for(what: str, check: Callable[[], bool]) -> None:
    end = time.monotonic() + DEADLINE
    while not check():
        reap()
        if time.monotonic() > end:
            raise AssertionError(f"no {what} in {DEADLINE} s")
        time.sleep(0.01)


def try_recipe(line: str, shell: str, path: list[str], folder: str) -> None:
    run = subprocess.Popen([os.path.join(path[0], PROGRAM[0]), PROGRAM[1]], cwd=folder,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        students: list[int] = []

        def started() -> bool:
            students[:] = [p for p in group_of(run.pid) if p != run.pid]
            return len(students) >= int(PROGRAM[1])

        wait_for("students", started)
        typed = re.sub(r"\bpid\b", str(students[0]), line)
        env = dict(os.environ, PATH=os.pathsep.join(path + [os.environ.get("PATH", "")]))
        done = subprocess.run([shell, "-c", typed], env=env, capture_output=True, text=True,
                              timeout=DEADLINE)
        if done.returncode != 0:
            raise AssertionError(f"`{typed}` gives {done.returncode}: {done.stderr.strip()}")
        wait_for(f"end of the run's group after `{typed}`", lambda: not group_of(run.pid))
    finally:
        try:
            os.killpg(run.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        run.wait()
        wait_for("end of the students", lambda: not group_of(run.pid))
        reap()


def main() -> int:
    for tool, package in (("mandoc", "mandoc"), ("ps", "procps")):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed (package {package}): the recipe is not tried")
            return 77
    man, bindir = (os.path.abspath(a) for a in sys.argv[1:3])
    line = recipe(os.path.join(man, "pizza1.1"))
    if line is None:
        print("pizza1.1: no line `$ kill ...` that finds a group")
        return 1
    if not line.isascii():
        print(f"pizza1.1: {line!r} holds characters a shell does not read as typed")
        return 1
    # Students whose coordinator has returned come back to us to be reaped.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    shells = [s for s in ("sh", "bash") if shutil.which(s)]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        wide = os.path.join(folder, "wide")
        os.mkdir(wide)
        with open(os.path.join(wide, "ps"), "w") as f:
            f.write(f"#!/bin/sh\n{shutil.which('ps')} \"$@\" | sed 's/^/        /'\n")
        os.chmod(os.path.join(wide, "ps"), 0o755)
        for shell in shells:
            for path, kind in (([bindir], "ps"), ([bindir, wide], "a wider ps")):
                try:
                    try_recipe(line, shell, path, folder)
                except (AssertionError, subprocess.TimeoutExpired) as e:
                    print(f"pizza1.1: {shell}, {kind}: {e}")
                    failures += 1
    print(f"{len(shells) * 2} runs ended by `{line}`, {failures} not")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

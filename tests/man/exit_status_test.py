#!/usr/bin/env python3
"""Every status a page's EXIT STATUS section states is what the program returns.

    exit_status_test.py MAN_FOLDER BIN_FOLDER FORK_FAILS TIMELINE

Each case reads one status from the section, as rendered by mandoc, through
a pattern whose group is the number, and runs the commands the sentence is
about: each must end with that status, as the shell reports it (128 plus
the signal for a signal); a command with {build} in it is run for each
pizza build that PIZZA_BUILDS (a comma-list) names. Every page with an
EXIT STATUS section, as every page of programs has, has a case.
FORK_FAILS is a library that, preloaded, makes fork fail after
FORK_FAILS_AFTER calls; TIMELINE is pizza-timeline, run by the Python
that runs this test. Exit status 77 without mandoc.
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

# page, the program it needs built, pattern of the status in its EXIT
# STATUS section, and the shell commands it speaks of. Programs come from
# BIN_FOLDER; "| first line" ends a command by closing its output after
# the first line.
CASES = [
    ("pizza1.1", "pizza4", r"exit (\d+) when the coordinator returns", ["pizza4 1", "pizza5 1"]),
    ("pizza1.1", "pizza4", r"or (\d+) if some students could not be created",
     ["LD_PRELOAD=$FORK_FAILS FORK_FAILS_AFTER=1 exec pizza4 3"]),
    ("pizza1.1", "pizza4",
     r"(\d+) if some students could not be created or its lines could not be",
     ["exec pizza5 2 >/dev/full"]),
    ("pizza1.1", "pizza4", r"All five exit (\d+) after the usage line",
     ["{build}", "{build} 1 2", "pizza3 4294967297", "exec pizza4 2 >&-",
      "ulimit -n 4; exec pizza5 2"]),
    ("bases.1", "bases", r"Both exit (\d+),", ["bases", "reponse"]),
    ("bases.1", "bases", r"or (\d+) with a message on standard error when the output",
     ["exec bases >/dev/full", "exec reponse >/dev/full"]),
    ("parentheses.1", "parentheses", r"exits (\d+) after the last file",
     ["parentheses good bad"]),
    ("parentheses.1", "parentheses", r"It exits (\d+) without an argument",
     ["parentheses", "parentheses good missing", "exec parentheses good >/dev/full"]),
    ("parentheses.1", "parentheses", r"the shell then reports the status (\d+)",
     ["parentheses" + " good" * 20000 + " | first line"]),
    ("grille.1", "grille",
     r"It exits (\d+) with a line on standard error when there is no display", ["grille"]),
    ("pizza-timeline.1", None, r"It is (\d+) for bad input: an unknown program",
     ['"$PYTHON" "$TIMELINE" nosuch 1']),
]

# A page needs a case when it has an EXIT STATUS section, as every page of
# these sections must.
SECTIONS_OF_PROGRAMS = ("1", "8")

DEADLINE = 60  # seconds for one command, on a loaded machine
FIRST_LINE = " | first line"
PR_SET_CHILD_SUBREAPER = 36


def section(page):
    """The page's EXIT STATUS section as one line, or None if it has none."""
    out = subprocess.run(["mandoc", "-Tutf8", page], check=True, capture_output=True, text=True)
    text = re.sub(".\b", "", out.stdout)
    found = re.search(r"^EXIT STATUS\n(.*?)^\S", text, re.M | re.S)
    return " ".join(found.group(1).split()) if found else None


def uncased(man):
    """Lines for the pages whose EXIT STATUS no case checks."""
    cased = {case[0] for case in CASES}
    for page in sorted(f for f in os.listdir(man) if re.fullmatch(r".+\.[1-9]", f)):
        has_section = section(os.path.join(man, page)) is not None
        if page.rsplit(".", 1)[1] in SECTIONS_OF_PROGRAMS and not has_section:
            yield f"{page}: no EXIT STATUS section"
        elif has_section and page not in cased:
            yield f"{page}: no case checks its EXIT STATUS"


def end_group(pgid):
    """Kills what is left of the command's group and reaps all of it."""
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    while True:
        try:
            os.waitpid(-pgid, 0)
        except ChildProcessError:
            return


def status_of(command, folder, env):
    first_line = command.endswith(FIRST_LINE)
    script = command.removesuffix(FIRST_LINE)
    # Started in a group of its own; students that outlive their
    # coordinator come back to us to be reaped.
    proc = subprocess.Popen(["sh", "-c", script], cwd=folder, env=env,
                            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdout=subprocess.PIPE if first_line else subprocess.DEVNULL,
                            start_new_session=True)
    try:
        if first_line:
            proc.stdout.readline()
            proc.stdout.close()
        code = proc.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        return f"still running after {DEADLINE} s"
    finally:
        end_group(proc.pid)
        if proc.stdout:
            proc.stdout.close()
    return code if code >= 0 else 128 - code


def main():
    if shutil.which("mandoc") is None:
        print("mandoc is not installed: exit statuses not checked")
        return 77
    man, bindir, fork_fails, timeline = (os.path.abspath(a) for a in sys.argv[1:5])
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    hidden = ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")
    env = {k: v for k, v in os.environ.items() if k not in hidden}
    env.update(PATH=bindir + os.pathsep + env.get("PATH", ""), FORK_FAILS=fork_fails,
               TIMELINE=timeline, PYTHON=sys.executable,
               ASAN_OPTIONS="verify_asan_link_order=0")
    builds = os.environ.get("PIZZA_BUILDS", "").split(",")
    sections, failures = {}, 0
    for line in uncased(man):
        print(line)
        failures += 1
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "good"), "w") as f:
            f.write("(a[b]{c})")
        with open(os.path.join(folder, "bad"), "w") as f:
            f.write("([)]")
        for page, program, pattern, commands in CASES:
            if program and not os.path.exists(os.path.join(bindir, program)):
                print(f"{program} is not built: {page} not checked against it")
                continue
            if page not in sections:
                sections[page] = section(os.path.join(man, page))
            stated = re.search(pattern, sections[page] or "")
            if not stated:
                print(f"{page}: EXIT STATUS no longer says {pattern!r}")
                failures += 1
                continue
            for command in (c.replace("{build}", b) for c in commands
                            for b in (builds if "{build}" in c else [""])):
                got = status_of(command, folder, env)
                if got != int(stated.group(1)):
                    shown = command if len(command) < 80 else command[:60] + "..."
                    print(f"{page}: `{shown}` gives {got}; EXIT STATUS says {stated.group(0)!r}")
                    failures += 1
    print(f"{len(CASES)} cases, {failures} statuses that disagree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

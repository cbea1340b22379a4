#!/usr/bin/env python3
"""Every line a page quotes from a program is what the program prints.

    quotes_test.py MAN_FOLDER BIN_FOLDER FORK_FAILS

Each case runs a program as a user would, by its name from BIN_FOLDER, and
takes the lines it prints; each must stand in the page rendered by mandoc,
as printed, and wherever the page shows it give or take blanks and quote
marks, it must be exact (so that `nbRead: 4` or `Utilisation`: is caught
beside a right quote). Lines are compared with their runs of blanks made
one space, since the page fills its text; trailing blanks, invisible on a
page, are dropped. FORK_FAILS is a library that, preloaded, makes fork fail
after FORK_FAILS_AFTER calls. Exit status 77 without mandoc.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The folder the programs run in: two files to check, and an images/ folder
# without images.
FILES = {"good": "(a[b]{c})", "bad": "([)]"}

# page, command (after variables to set, as in a shell), stream the lines
# come from, how many lines to wait for (None: until the program ends) or a
# pattern of the one line to wait for, and where standard output goes (None:
# read; "closed": closed). Programs run without a display unless a case gives
# one. @FORK_FAILS@ stands for the library that makes forks fail.
CASES = [
    ("parentheses.1", ["parentheses"], "stderr", None, None),
    ("parentheses.1", ["parentheses", "bad", "good"], "stdout", None, None),
    ("parentheses.1", ["parentheses", "good", "missing", "bad"], "stdout", None, None),
    ("parentheses.1", ["parentheses", "good", "missing", "bad"], "stderr", None, None),
    ("parentheses.1", ["parentheses", "good"], "stderr", None, "/dev/full"),
    ("pizza1.1", ["pizza2"], "stdout", None, None),
    ("pizza1.1", ["pizza2", "4294967297"], "stderr", None, None),
    ("pizza1.1", ["pizza4", "1"], "stdout", 4, None),
    ("pizza1.1", ["pizza4", "8"], "stdout", r"nbRead : -1", None),
    ("pizza1.1", ["pizza4", "1"], "stderr", None, "closed"),
    ("pizza1.1", ["LD_PRELOAD=@FORK_FAILS@", "FORK_FAILS_AFTER=5",
                  "ASAN_OPTIONS=verify_asan_link_order=0", "pizza2", "30"], "stderr",
     r"pizza2: only 5 of 30 students could be created: .*", None),
    ("pizza-timeline.1", ["pizza5", "1"], "stdout", 2, None),
    ("grille.1", ["grille"], "stderr", None, None),
    ("bouton-graph.3", ["grille"], "stderr", None, None),
    ("bouton-graph.3", ["SDL_VIDEODRIVER=offscreen", "grille"], "stderr",
     r"grille: cannot read images/bouton0-0\.png: .*", None),
    ("bases.1", ["bases"], "stdout", None, None),
    ("bases.1", ["reponse"], "stdout", None, None),
    ("bases.1", ["bases"], "stderr", None, "/dev/full"),
]

# Pages with no case, and why: every other page in the folder needs one.
NOTHING_QUOTED = {
    "bouton.3": "the module prints nothing; its window layer's lines are in bouton-graph.3",
}

DEADLINE = 30  # seconds for one case, on a loaded machine


def blanks(text):
    return " ".join(text.split())


QUOTE_MARKS = "\u2018\u2019\u201c\u201d"


def render(page):
    out = subprocess.run(["mandoc", "-Tutf8", page], check=True, capture_output=True, text=True)
    return blanks(re.sub(".\b", "", out.stdout))


def misquotes(line, text):
    """How the page shows the line: the exact quote, or what comes close."""
    kept = [i for i, c in enumerate(text) if not c.isspace() and c not in QUOTE_MARKS]
    loose = "".join(text[i] for i in kept)
    want = "".join(c for c in line if not c.isspace() and c not in QUOTE_MARKS)
    shown, start = [], loose.find(want)
    while want and start >= 0:
        shown.append(text[kept[start]:kept[start + len(want) - 1] + 1])
        start = loose.find(want, start + 1)
    exact = blanks(line)
    wrong = [s for s in shown if s != exact]
    if exact not in text:
        wrong = wrong or ["nothing"]
    return wrong


def run(command, stream, want, stdout_to, folder, bindir, fork_fails):
    hidden = ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")
    env = {k: v for k, v in os.environ.items() if k not in hidden}
    env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
    while "=" in command[0]:
        name, value = command[0].split("=", 1)
        env[name] = value.replace("@FORK_FAILS@", fork_fails)
        command = command[1:]
    closed = stdout_to == "closed"
    sink = open(stdout_to, "w") if stdout_to and not closed else None
    if closed:
        sink = subprocess.DEVNULL
    elif sink is None:
        sink = subprocess.PIPE if stream == "stdout" else subprocess.DEVNULL
    proc = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=sink,
                            stderr=subprocess.PIPE if stream == "stderr" else subprocess.DEVNULL,
                            start_new_session=True,
                            preexec_fn=(lambda: os.close(1)) if closed else None)
    pipe = proc.stderr if stream == "stderr" else proc.stdout
    lines, buffer, end = [], b"", time.monotonic() + DEADLINE

    def enough():
        if isinstance(want, int):
            return len(lines) >= want
        if isinstance(want, str):
            return any(re.fullmatch(want, line) for line in lines)
        return False

    try:
        while not enough():
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{' '.join(command)}: no {want!r} on {stream} in {DEADLINE} s; "
                                     f"got {lines}")
            ready, _, _ = select.select([pipe], [], [], left)
            if not ready:
                continue
            chunk = os.read(pipe.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
            *done, buffer = buffer.split(b"\n")
            lines += [line.decode() for line in done]
        if want is None and buffer:
            lines.append(buffer.decode())
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        if stdout_to and not closed:
            sink.close()
        for p in (proc.stdout, proc.stderr):
            if p:
                p.close()
    if isinstance(want, str):
        lines = [line for line in lines if re.fullmatch(want, line)][:1]
    elif isinstance(want, int):
        lines = lines[:want]
    if not lines:
        raise AssertionError(f"{' '.join(command)} printed nothing on {stream}")
    return lines


def main():
    if shutil.which("mandoc") is None:
        print("mandoc is not installed: quotes not checked")
        return 77
    man, bindir, fork_fails = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    pages, failures = {}, 0
    cased = {case[0] for case in CASES}
    for page in sorted(f for f in os.listdir(man) if re.fullmatch(r".+\.[1-9]", f)):
        if page not in cased and page not in NOTHING_QUOTED:
            print(f"{page}: no case checks its quotes; give it one, or say in NOTHING_QUOTED why")
            failures += 1
    for page in NOTHING_QUOTED:
        if page in cased or not os.path.exists(os.path.join(man, page)):
            print(f"{page}: in NOTHING_QUOTED, but it has cases or is gone")
            failures += 1
    with tempfile.TemporaryDirectory() as folder:
        for name, text in FILES.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        os.mkdir(os.path.join(folder, "images"))
        for page, command, stream, want, stdout_to in CASES:
            program = next(word for word in command if "=" not in word)
            if not os.path.exists(os.path.join(bindir, program)):
                print(f"{program} is not built: {page} not checked against it")
                continue
            if page not in pages:
                pages[page] = render(os.path.join(man, page))
            try:
                lines = run(command, stream, want, stdout_to, folder, bindir, fork_fails)
            except AssertionError as e:
                print(f"{page}: {e}")
                failures += 1
                continue
            for line in lines:
                for shown in misquotes(line, pages[page]):
                    print(f"{page}: `{' '.join(command)}` prints {line!r} on {stream}; "
                          f"the page shows {shown!r}")
                    failures += 1
    print(f"{len(CASES)} cases, {failures} misquoted lines")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

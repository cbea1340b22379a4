#!/usr/bin/env python3
"""Plants each fault of a table, one at a time, and checks that its tests fail.

    run.py SOURCE SCRATCH [--table FILE] [--only TEXT] [--check] [--explore REGEX]

SOURCE is the tree; SCRATCH a folder of the runner's own, where the tree is
copied and built with the release preset. The copy is kept: a later run
copies only what changed and builds only what it must. Each row of the
table (faults.toml beside this script) names a file, lines of it (their
text without the indentation) and the fault that replaces each, and the
tests that must fail with it (for the timeline's, a class or one test
of it: Timeline.Class.test_name). A row whose lines are no longer found, or
whose tests no longer exist, fails the run, as a fault that survives does:
the table cannot go stale unseen. A row whose tests only skip here is told
and left unjudged.

--only runs the rows whose file or lines hold TEXT; --check only finds
each row's lines and tests. --explore runs the tests matching REGEX (or
the row's own "explore") for every row instead of its tests, and names
those that fail: how a new fault finds the tests that catch it.
"""

import argparse
import fcntl
import os
import re
import shutil
import subprocess
import sys
import time
import tomllib
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
PRESET = "release"
# Files whose faults need no build: the tests run them from the tree.
UNBUILT = re.compile(r"(\.py|^tools/pizza-timeline|^tests/.*|^man/.*)$")
# Within how many lines of its "after" line a row's line lies.
NEAR = 8


class Stale(Exception):
    pass


class Row:
    def __init__(self, n: int, fields: dict):
        self.n = n
        try:
            self.file = fields["file"]
            lines, faults = fields["line"], fields["fault"]
        except KeyError as e:
            raise Stale(f"row {n}: no {e.args[0]}") from None
        self.lines = [lines] if isinstance(lines, str) else list(lines)
        self.faults = [faults] if isinstance(faults, str) else list(faults)
        afters = fields.get("after", [None] * len(self.lines))
        self.afters = [afters] if isinstance(afters, str) else list(afters)
        self.tests = list(fields.get("tests", []))
        self.why = fields.get("why", "")
        self.explore = fields.get("explore")  # a row's own --explore
        if not (len(self.lines) == len(self.faults) == len(self.afters)) or not self.lines:
            raise Stale(f"row {n}: as many faults (and afters) as lines, at least one")
        if any(a == b for a, b in zip(self.lines, self.faults)):
            raise Stale(f"row {n}: a fault that is its line")

    def __str__(self) -> str:
        return f"{self.file}: {self.lines[0]!r}"

    def planted(self, text: str) -> str:
        """text with the fault in place of the lines; Stale if they are not
        found, or found more than once."""
        lines = text.split("\n")
        for line, fault, after in zip(self.lines, self.faults, self.afters):
            where = [i for i, s in enumerate(lines) if s.strip() == line]
            if after is not None:
                anchors = [i for i, s in enumerate(lines) if s.strip() == after]
                if len(anchors) != 1:
                    raise Stale(f"{self}: {len(anchors)} lines {after!r}, not one")
                where = [i for i in where if 0 < i - anchors[0] <= NEAR][:1]
            if len(where) != 1:
                raise Stale(f"{self}: {len(where)} lines {line!r}, not one")
            i = where[0]
            indent = lines[i][: len(lines[i]) - len(lines[i].lstrip())]
            lines[i] = indent + fault
        return "\n".join(lines)


def load(path: str) -> list[Row]:
    with open(path, "rb") as f:
        table = tomllib.load(f)
    return [Row(n, fields) for n, fields in enumerate(table.get("fault", []), 1)]


def copied(source: str) -> set[str]:
    """The tree's files, relative: no build folders, no history."""
    found: set[str] = set()
    for top, dirs, files in os.walk(source):
        rel = os.path.relpath(top, source)
        # A build folder is one with a CMake cache, wherever it is.
        dirs[:] = [
            d
            for d in dirs
            if d not in (".git", "__pycache__")
            and not (rel == "." and (d == "build" or d.startswith("obj-")))
            and not os.path.exists(os.path.join(top, d, "CMakeCache.txt"))
        ]
        found.update(os.path.normpath(os.path.join(rel, f)) for f in files)
    return found


def same(a: str, b: str) -> bool:
    try:
        if os.path.islink(a) or os.path.islink(b):
            return os.path.islink(a) and os.path.islink(b) and os.readlink(a) == os.readlink(b)
        with open(a, "rb") as f, open(b, "rb") as g:
            return f.read() == g.read()
    except OSError:
        return False


def sync(source: str, tree: str) -> None:
    """tree as source is; files already the same keep their times, so that
    the build there stays as far as it can."""
    files = copied(source)
    for rel in sorted(copied(tree) - files):
        os.unlink(os.path.join(tree, rel))
    for rel in sorted(files):
        a, b = os.path.join(source, rel), os.path.join(tree, rel)
        if same(a, b):
            continue
        os.makedirs(os.path.dirname(b), exist_ok=True)
        if os.path.lexists(b):
            os.unlink(b)
        if os.path.islink(a):
            os.symlink(os.readlink(a), b)
        else:
            shutil.copy2(a, b)


def run(args: list[str], cwd: str, log: str) -> bool:
    with open(log, "a") as out:
        out.write(f"$ {' '.join(args)}\n")
        out.flush()
        return subprocess.run(args, cwd=cwd, stdout=out, stderr=out).returncode == 0


def build(tree: str, log: str) -> bool:
    return run(["cmake", "--build", "--preset", PRESET], tree, log)


def listed(tree: str) -> set[str]:
    out = subprocess.run(
        ["ctest", "--preset", PRESET, "-N"], cwd=tree, capture_output=True, text=True
    ).stdout
    return set(re.findall(r"^\s*Test\s+#\d+: (\S+)", out, re.M))


def split(name: str, known: set[str]) -> tuple[str, str | None]:
    """The CTest test of a row's test, and the one test of a timeline's
    class it names (Timeline.Class.test_name), if it does."""
    if name not in known and "." in name:
        test, method = name.rsplit(".", 1)
        if test in known and test.startswith("Timeline."):
            return test, method
    return name, None


def timeline_tests(source: str) -> set[str]:
    """The names of the timeline's tests, as their files define them."""
    folder = os.path.join(source, "tests", "timeline")
    found: set[str] = set()
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        if name.endswith("_test.py"):
            with open(os.path.join(folder, name)) as f:
                found.update(re.findall(r"^    def (test_\w+)\(", f.read(), re.M))
    return found


def exists(name: str, known: set[str], defined: set[str]) -> bool:
    test, method = split(name, known)
    return test in known and (method is None or method in defined)


def outcomes(tree: str, pattern: str, log: str, only: str | None = None) -> dict[str, str]:
    """Each test matching pattern, run: fail, run (passed) or notrun (skipped)."""
    results = os.path.join(tree, "build", PRESET, "faults.xml")
    if os.path.exists(results):
        os.unlink(results)
    env = dict(os.environ, TIMELINE_ONLY=only) if only else None
    # The preset's filter is left behind: a test named is run.
    with open(log, "a") as out:
        subprocess.run(
            ["ctest", "--test-dir", os.path.join("build", PRESET), "-R", pattern]
            + ["--output-junit", results, "--timeout", "300"],
            cwd=tree,
            stdout=out,
            stderr=out,
            env=env,
        )
    try:
        cases = ET.parse(results).getroot().iter("testcase")
    except (OSError, ET.ParseError):
        return {}
    return {c.get("name", "?"): c.get("status", "?") for c in cases}


def exact(names: list[str]) -> str:
    return "^(" + "|".join(re.escape(n) for n in names) + ")$"


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("source")
    p.add_argument("scratch")
    p.add_argument("--table", default=os.path.join(HERE, "faults.toml"))
    p.add_argument("--only", default=None)
    p.add_argument("--explore", default=None)
    p.add_argument("--check", action="store_true", help="only find each row's lines and tests")
    a = p.parse_args()
    if os.environ.get("PIZZAS_FAULTS") != "1":
        print("skipped: the planted faults run in a lane of their own: ctest --preset faults")
        return 77
    source = os.path.abspath(a.source)
    tree = os.path.join(os.path.abspath(a.scratch), "tree")
    log = os.path.join(os.path.abspath(a.scratch), "log")
    os.makedirs(tree, exist_ok=True)
    # Two runs in one copy would plant into each other's tree.
    lock = open(os.path.join(os.path.abspath(a.scratch), "lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"faults: {a.scratch} is another run's: let it end first", file=sys.stderr)
        return 1
    with open(log, "w"):
        pass
    try:
        rows = load(a.table)
    except (OSError, tomllib.TOMLDecodeError, Stale) as e:
        print(f"faults: {a.table}: {e}", file=sys.stderr)
        return 1
    if a.only:
        rows = [r for r in rows if a.only in r.file or any(a.only in s for s in r.lines)]
    began = time.monotonic()
    sync(source, tree)
    configured = os.path.exists(os.path.join(tree, "build", PRESET, "CMakeCache.txt"))
    if not (configured or run(["cmake", "--preset", PRESET], tree, log)) or not build(tree, log):
        print(f"faults: the copy of the tree does not build; see {log}", file=sys.stderr)
        return 1
    known = listed(tree)
    defined = timeline_tests(source)
    print(f"faults: the tree copied and built in {time.monotonic() - began:.0f} s")
    stale, survived, unjudged = [], [], []
    dirty = False
    for r in rows:
        path = os.path.join(tree, r.file)
        try:
            with open(os.path.join(source, r.file)) as f:
                text = f.read()
            mutant = r.planted(text)
            missing = [t for t in r.tests if not exists(t, known, defined)]
            if missing or not (r.tests or a.explore):
                raise Stale(f"{r}: no test {' '.join(missing)}" if missing else f"{r}: no tests")
        except (OSError, UnicodeDecodeError, Stale) as e:
            print(f"STALE     {e}")
            stale.append(r)
            continue
        if a.check:
            continue
        started = time.monotonic()
        compiled = UNBUILT.search(r.file) is None
        with open(log, "a") as out:
            out.write(f"\n== row {r.n}: {r}\n")
        try:
            # The last row's restored file is built anew: with this row's
            # fault if it has one to build, else before its tests run.
            if dirty and not compiled:
                if not build(tree, log):
                    raise Stale("the restored tree does not build")
                dirty = False
            with open(path, "w") as f:
                f.write(mutant)
            if compiled:
                dirty = True
                if not build(tree, log):
                    raise Stale(f"{r}: the fault does not build; see {log}")
            if a.explore:
                got = outcomes(tree, r.explore or a.explore, log)
            else:
                got = {}
                whole = [t for t in r.tests if split(t, known)[1] is None]
                if whole:
                    got.update(outcomes(tree, exact(whole), log))
                for t in r.tests:
                    test, only = split(t, known)
                    if only:
                        got[t] = outcomes(tree, exact([test]), log, only).get(test, "?")
        except Stale as e:
            print(f"STALE     {e}")
            stale.append(r)
            got = None
        finally:
            with open(path, "w") as f:
                f.write(text)
        if got is None:
            continue
        took = time.monotonic() - started
        failed = sorted(t for t, s in got.items() if s == "fail")
        if a.explore:
            word = "caught" if failed else "SURVIVED"
            print(f"{word:9} {r} [{took:.0f} s] by {' '.join(failed) or 'none'}")
            if not failed:
                survived.append(r)
            continue
        passed = [t for t in r.tests if got.get(t) == "run"]
        skipped = [t for t in r.tests if got.get(t) not in ("run", "fail")]
        if passed:
            print(f"SURVIVED  {r} [{took:.0f} s]: {' '.join(passed)} still pass")
            survived.append(r)
        elif skipped:
            print(f"unjudged  {r} [{took:.0f} s]: {' '.join(skipped)} did not run here")
            unjudged.append(r)
        else:
            print(f"caught    {r} [{took:.0f} s] by {' '.join(failed)}")
    if a.check:
        print(f"faults: {len(rows)} rows, {len(stale)} stale")
        return 1 if stale else 0
    if dirty:
        build(tree, log)
    print(
        f"faults: {len(rows)} rows in {time.monotonic() - began:.0f} s: "
        f"{len(rows) - len(stale) - len(survived) - len(unjudged)} caught, "
        f"{len(survived)} survived, {len(stale)} stale, {len(unjudged)} unjudged"
    )
    return 1 if stale or survived else 0


if __name__ == "__main__":
    sys.exit(main())

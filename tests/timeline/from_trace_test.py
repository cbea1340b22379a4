#!/usr/bin/python3
"""Tests of the whole command line on kept traces: nothing runs."""

import io
import json
import os
import random
import re
import shutil
import struct
import sys
import tempfile
import unittest

import support
from support import (
    MAN_PAGE,
    fixture,
    load_package,
    png_header,
    read_events,
    traces,
    run_tool,
    take_lines,
)


class KernelRecords(unittest.TestCase):
    """A kept kernel record read again says what the kernel's own lines
    say, counted here on their own."""

    GENERATE = re.compile(r" *.{0,16}?-(\d+) +\[\d+\] .*: signal_generate: sig=10 .* res=(\d)")

    def test_notices_merges_and_wakes_are_the_kernels(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for name in (n for n in traces() if n.endswith(".ktrace")):
            with self.subTest(name):
                with open(fixture(name), errors="replace") as f:
                    lines = f.read().splitlines()
                tool = int(lines[0].split()[2])
                sends = [
                    (int(m.group(1)), m.group(2)) for m in map(self.GENERATE.match, lines) if m
                ]
                notices = [res for pid, res in sends if pid != tool]
                wakes = [res for pid, res in sends if pid == tool]
                status, out, err = run_tool(
                    self, "--from-trace", fixture(name), "-o", os.path.join(folder, "run.svg")
                )
                self.assertEqual(status, 0, err)
                said = out.splitlines()
                self.assertIn(f"notices sent: {len(notices)}; ", out)
                self.assertIn(f"merged into a pending notice: {notices.count('2')}", out)
                if wakes:
                    self.assertIn(f"wakes from the recorder: {len(wakes)}; ", out)
                self.assertIn("recorded by the kernel's tracepoints alone", said[-1])
                if name.startswith("pizza3"):
                    self.assertRegex(said[1], r"coordinator .* killed by SIGUSR1")


class FromTrace(unittest.TestCase):
    """The whole command line on kept traces: nothing runs."""

    def redraw(self, name, *more):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.folder = folder
        out = {
            k: os.path.join(folder, f)
            for k, f in (("png", "run.png"), ("events", "run.jsonl"), ("trace", "run.json"))
        }
        trace = name if os.path.isabs(name) else fixture(name)
        status, stdout, stderr = run_tool(
            self,
            "--from-trace",
            trace,
            "-o",
            out["png"],
            "--events",
            out["events"],
            "--trace-events",
            out["trace"],
            *more,
        )
        self.assertEqual(status, 0, stderr)
        self.summary = stdout
        return out

    def summary_numbers(self):
        lines = self.summary.splitlines()
        ordered = next(line for line in lines if line.startswith("pizzas ordered: "))
        m = re.fullmatch(r"pizzas ordered: (\d+)(?: \((.*)\))?", ordered)
        by = {}
        for part in (m.group(2) or "").split(", "):
            if part:
                who, k = part.rsplit(" ", 1)
                by[who] = int(k)
        takes = {}
        for line in lines:
            t = re.match(r"  (student \d+) +pid \d+ +(\d+) takes", line)
            if t:
                takes[t.group(1)] = int(t.group(2))
        total = int(next(line for line in lines if line.startswith("takes: ")).split()[1])
        return int(m.group(1)), by, takes, total

    def test_the_summary_agrees_with_the_events_and_the_output(self):
        repeated = 0  # orders by a process that ordered before
        for name in traces():
            with self.subTest(name):
                out = self.redraw(name)
                events = read_events(out["events"])
                ordered, by, takes, total = self.summary_numbers()
                orders = [e for e in events if e["event"] == "order"]
                self.assertEqual(ordered, len(orders))
                self.assertEqual(sum(by.values()), ordered)
                self.assertEqual(
                    by,
                    {
                        who: sum(1 for e in orders if e["who"] == who)
                        for who in {e["who"] for e in orders}
                    },
                )
                for who, k in takes.items():
                    self.assertEqual(
                        k, sum(1 for e in events if e["event"] == "take" and e["who"] == who), who
                    )
                written = take_lines(fixture(name))
                self.assertEqual(total, sum(1 for e in events if e["event"] == "take"))
                # Every piece taken came from a pizza ordered in the trace.
                self.assertEqual(
                    [e for e in events if e["event"] == "take" and e.get("pizza") is None], []
                )
                self.assertEqual(total, len(written), name)
                repeated += sum(by.values()) - len(by)
        # One fixture at least has a process order twice: orders, not orderers.
        self.assertGreater(repeated, 0)

    def test_every_key_and_kind_is_documented(self):
        with open(MAN_PAGE) as f:
            page = f.read()
        documented = set(re.findall(r"^\.It Cm (\w+)", page, re.M)) | set(
            re.findall(r"^\.Cm (\w+)", page, re.M)
        )
        seen = set()
        for name in traces():
            for e in read_events(self.redraw(name)["events"]):
                seen |= set(e) | {e["event"]}
        self.assertEqual(seen - documented, set())
        pkg = load_package()
        for kind in pkg.events.KINDS:
            self.assertIn(kind.kind, documented)
            self.assertEqual(set(pkg.events.keys_of(kind)) - documented, set(), kind.kind)

    def test_trace_events_parse_and_every_flow_has_both_ends(self):
        out = self.redraw("pizza2-4-merged.strace")
        with open(out["trace"]) as f:
            trace = json.load(f)
        items = trace["traceEvents"]
        names = {
            e["pid"]: e["args"]["name"]
            for e in items
            if e["ph"] == "M" and e["name"] == "process_name"
        }
        self.assertEqual(
            sorted(names.values()), ["coordinator"] + [f"student {i}" for i in range(4)]
        )
        starts = {e["id"]: e for e in items if e["ph"] == "s"}
        ends = {e["id"]: e for e in items if e["ph"] == "f"}
        self.assertEqual(len(starts), sum(1 for e in items if e["ph"] == "s"))
        self.assertEqual(set(starts), set(ends))
        self.assertTrue(starts)
        for i, s in starts.items():
            self.assertLessEqual(s["ts"], ends[i]["ts"])
            self.assertNotEqual(s["pid"], ends[i]["pid"])
        notices = [e for e in read_events(out["events"]) if e["event"] == "notice"]
        self.assertEqual(len(starts), sum(1 for n in notices if "arrived" in n))
        meals = [e for e in items if e["ph"] == "X" and e["name"].startswith("meal")]
        self.assertEqual(
            len(meals), sum(1 for e in read_events(out["events"]) if e["event"] == "take")
        )
        self.assertTrue(all("piece" in m["args"] and "pizza" in m["args"] for m in meals))
        for e in items:
            self.assertIn(e["pid"], names)

    def test_the_picture_is_a_png_that_widens_with_the_run(self):
        out = self.redraw("pizza4-3.strace")
        width, height = png_header(out["png"])
        self.assertTrue(600 <= width <= 3000 and 200 <= height <= 3000, (width, height))
        # The same run through a window of its first second: same lanes.
        out2 = self.redraw("pizza4-3.strace", "--to", "1")
        self.assertEqual(png_header(out2["png"])[1], height)
        # The same run, its trace going on for a minute: wider (its legend
        # spreads over more columns); through a window of its first
        # seconds, the short one's picture.
        with open(fixture("pizza4-3.strace")) as f:
            lines = f.readlines()
        pid, t0 = lines[0].split()[:2]
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        longer = os.path.join(folder, "longer.strace")
        with open(longer, "w") as f:
            f.writelines(lines)
            f.write(f"{pid} {float(t0) + 60:.6f} getpid() = {pid}\n")
        self.assertGreater(png_header(self.redraw(longer)["png"])[0], width * 2)
        self.assertEqual(png_header(self.redraw(longer, "--to", "2")["png"]), (width, height))

    def test_the_default_picture_is_named_after_the_trace(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for name in ("pizza3-2.strace", "pizza4-3.strace"):
            status, _, err = run_tool(self, "--from-trace", fixture(name), cwd=folder)
            self.assertEqual(status, 0, err)
        self.assertEqual(sorted(os.listdir(folder)), ["pizza3-2.png", "pizza4-3.png"])


def hex_text(data):
    """data as strace -xx writes it."""
    return "".join(f"\\x{b:02x}" for b in data)


class BadTraces(unittest.TestCase):
    """Whatever a trace holds: a drawing, or one line naming the trace and
    its line, status 1; never a traceback or a hang."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.picture = os.path.join(self.folder, "run.png")

    def trace(self, data, name="bad.strace"):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    @staticmethod
    def fixture_with(*lines, name="pizza2-4-merged.strace"):
        with open(fixture(name), "rb") as f:
            return f.read() + b"".join(line.encode() + b"\n" for line in lines)

    def test_each_bad_trace_gives_one_line_naming_it(self):
        noise = random.Random(23).randbytes(20_000)
        cases = [
            ("random bytes", noise, "no program starts in this trace"),
            (
                "a pid that is no number",
                self.fixture_with("7     1797621268.700000 kill(abc, SIGUSR1) = 0"),
                "line 96: the pid 'abc' is not a number",
            ),
            (
                "a time that is no number",
                self.fixture_with("#pizza-timeline ended nan"),
                "line 96: 'nan' is not a time",
            ),
            (
                "a sender that is no number",
                self.fixture_with(
                    "7     1797621268.700000 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, "
                    "si_pid=abc, si_uid=0} ---"
                ),
                "line 96: si_pid 'abc' is not a number",
            ),
            (
                "control bytes in a note, C0, DEL and C1",
                self.fixture_with("#pizza-timeline recorder \x1b]0;pwned\x07\x1b[2J\x7f\x9b"),
                "line 96: '\\x1b]0;pwned\\x07\\x1b[2J\\x7f\\x9b' is not a pid\n",
            ),
            (
                "a pid of 21 digits",
                self.fixture_with(
                    "7     1797621268.700000 kill(123456789012345678901, SIGUSR1) = 0"
                ),
                "line 96: the pid '123456789012345678901' is not a number\n",
            ),
            (
                "a pid of 17 hexadecimal digits",
                self.fixture_with("7     1797621268.700000 kill(0x11111111111111111, SIGUSR1) = 0"),
                "line 96: the pid '0x11111111111111111' is not a number\n",
            ),
            (
                "a send with too few arguments",
                self.fixture_with("7     1797621268.700000 kill(6) = 0"),
                "line 96: kill needs 2 arguments\n",
            ),
            (
                "a long value, quoted cut",
                self.fixture_with("#pizza-timeline recorder " + "a" * 9999),
                "line 96: '" + "a" * 40 + "' is not a pid\n",
            ),
            (
                "a time beyond reach",
                self.fixture_with("#pizza-timeline ended 1e308"),
                "line 96: '1e308' is not a time\n",
            ),
            (
                "a time of 400 digits",
                self.fixture_with("#pizza-timeline ended " + "9" * 400),
                "line 96: '" + "9" * 40 + "' is not a time\n",
            ),
            (
                "a note's time no run lasts to",
                self.fixture_with("#pizza-timeline ended 99999999999"),
                "line 96: the time 99999999999.000000 is 1000000 s or more from the run's start\n",
            ),
            (
                "a line's time no run lasts to",
                self.fixture_with("7     99999999999.000000 kill(6, SIGUSR1) = 0"),
                "line 96: the time 99999999999.000000 is 1000000 s or more from the run's start\n",
            ),
            (
                "a line longer than strace writes",
                self.fixture_with('7     1797621268.700000 write(1, "' + "\\x41" * 2_000_000),
                "line 96: longer than",
            ),
        ]
        for what, data, expected in cases:
            with self.subTest(what):
                path = self.trace(data)
                status, out, err = run_tool(self, "--from-trace", path, "-o", self.picture)
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(f"pizza-timeline: {path}: {expected}"), err)
                self.assertFalse(os.path.exists(self.picture))

    def test_a_process_its_own_parent_is_drawn(self):
        path = self.trace(
            self.fixture_with("7     1797621268.700000 clone(child_stack=NULL, flags=SIGCHLD) = 7")
        )
        status, out, err = run_tool(self, "--from-trace", path, "-o", self.picture)
        self.assertEqual(status, 0, err)
        png_header(self.picture)

    def test_control_bytes_are_shown_not_obeyed_and_a_dollar_is_no_formula(self):
        # The program's name starts a terminal title and holds a formula;
        # the run writes a clear-screen on standard error.
        with open(fixture("pizza3-2.strace")) as f:
            lines = f.readlines()
        name = hex_text(b"pizza3")
        self.assertIn(name, lines[0])
        lines[0] = lines[0].replace(name, hex_text(b"\x1b]0;p$\\frac$\x07"), 1)
        lines.append('16593 1797610718.900000 write(2, "%s", 8) = 8\n' % hex_text(b"\x1b[2Jgone"))
        path = self.trace("".join(lines).encode())
        status, out, err = run_tool(self, "--from-trace", path, "-o", self.picture)
        self.assertEqual(status, 1, err)
        self.assertEqual(err.splitlines()[0], "\\x1b[2Jgone")
        self.assertIn("\\x1b]0;p$\\frac$\\x07 reported a failure on standard error", err)
        self.assertTrue(out.startswith("\\x1b]0;p$\\frac$\\x07 2: "), out)
        for text in (out, err):
            self.assertFalse(re.search("[\x00-\x09\x0b-\x1f\x7f]", text), text)
        png_header(self.picture)

    def test_a_stream_is_read_as_it_comes(self):
        # <(...) names a pipe, as /dev/fd/N.
        script = 'exec "$@" --from-trace <(cat "$0")'
        status, out, err = run_tool(
            self, "-o", self.picture, prefix=("bash", "-c", script, fixture("pizza4-3.strace"))
        )
        self.assertEqual(status, 0, err)
        self.assertIn("pizzas ordered: 2", out)
        png_header(self.picture)

    def test_the_runs_standard_error_is_said_again(self):
        # A run refused its N: its own line first, whole, then the verdict.
        failed = os.path.join(os.path.dirname(fixture("x")), "failed", "pizza2-4294967297.strace")
        status, out, err = run_tool(self, "--from-trace", failed, "-o", self.picture)
        self.assertEqual((status, out), (1, ""), err)
        self.assertEqual(
            err.splitlines(),
            [
                "pizza2: 4294967297: student count out of range",
                "pizza-timeline: pizza2 exited with status 1",
            ],
        )


class DrawnRange(unittest.TestCase):
    """--from and --to set the time axis drawn."""

    def test_the_axis_spans_the_window_asked(self):
        pkg = load_package()
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib.figure import Figure
        import pizza_timeline.drawing

        with open(fixture("pizza4-3.strace")) as f:
            run = pkg.trace.parse_trace(f)
        drawn = []
        save = Figure.savefig

        def keep_limits(figure, *args, **kw):
            drawn.append(figure.axes[0].get_xlim())
            return save(figure, *args, **kw)

        Figure.savefig = keep_limits
        self.addCleanup(setattr, Figure, "savefig", save)
        for window in ((1.0, 2.0), (0.5, None), (None, 1.5)):
            with self.subTest(window=window):
                drawn.clear()
                pizza_timeline.drawing.draw(run, io.BytesIO(), "png", window)
                lo = 0.0 if window[0] is None else window[0]
                hi = run.span if window[1] is None else window[1]
                ((left, right),) = drawn
                # A margin of a few hundredths of the window on each side.
                self.assertTrue(lo - 0.05 * (hi - lo) <= left <= lo, (left, lo))
                self.assertTrue(hi <= right <= hi + 0.05 * (hi - lo), (right, hi))

    def test_a_long_run_is_drawn_no_wider_than_its_cap(self):
        # A run of 5000 s: half an inch a second would make a picture of
        # 2500 inches, and take the memory for it.
        pkg = load_package()
        import pizza_timeline.drawing

        with open(fixture("pizza3-2.strace")) as f:
            lines = f.readlines()
        t0 = float(lines[0].split()[1])
        run = pkg.trace.parse_trace(iter(lines + [f"#pizza-timeline ended {t0 + 5000:.6f}\n"]))
        self.assertGreater(run.span, 4999)
        out = io.BytesIO()
        pizza_timeline.drawing.draw(run, out, "png")
        width = struct.unpack(">I", out.getvalue()[16:20])[0]
        self.assertLessEqual(width, (160 + 3.5) * pizza_timeline.drawing.DPI)


if __name__ == "__main__":
    sys.exit(support.main(globals()))

#!/usr/bin/python3
"""What the picture tells a reader: marks that match their key, pizzas
that can be told apart, and what it cannot show said in words."""

import os
import re
import shutil
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import support
from support import fixture, load_package, png_header, run_tool


class Drawing(unittest.TestCase):
    """The drawing module on the fixtures, its figures looked at as objects."""

    @classmethod
    def setUpClass(cls):
        cls.pkg = load_package()
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.colors import to_rgba
        from matplotlib.lines import Line2D
        from matplotlib.patches import Patch
        import pizza_timeline.caveats
        import pizza_timeline.drawing

        cls.caveats = pizza_timeline.caveats
        cls.drawing, cls.plt, cls.rgba = pizza_timeline.drawing, plt, staticmethod(to_rgba)
        cls.Line2D, cls.Patch = Line2D, Patch

    def parse(self, name):
        with open(fixture(name)) as f:
            return self.pkg.trace.parse_trace(f)

    def axes(self, run):
        fig, ax = self.plt.subplots()
        self.addCleanup(self.plt.close, fig)
        lanes = {pid: i for i, pid in enumerate(run.processes)}
        kinds = self.drawing.draw_marks(ax, run, lanes, run.span)
        return ax, kinds

    def test_every_point_is_drawn_as_its_legend_shows_it(self):
        d = self.drawing
        seen = set()
        for name in (
            "pizza1-3-wake.strace",
            "pizza2-4-merged.strace",
            "pizza3-2.strace",
            "pizza4-3.strace",
            "pizza2-3-unreported.strace",
        ):
            run = self.parse(name)
            ax, _ = self.axes(run)
            key = {h.get_label(): h for h in d.pizza_key(run, self.Line2D, self.Patch)}
            for c in ax.collections:
                kind = c.get_gid()
                if kind == "take":
                    # Each take looks exactly like its pizza's key, opacity included.
                    colours = {tuple(x) for x in c.get_facecolor()}
                    keyed = {
                        self.rgba(h.get_markerfacecolor(), h.get_alpha())
                        for h in key.values()
                        if isinstance(h, self.Line2D)
                    }
                    self.assertLessEqual(colours, keyed, name)
                elif kind in d.MARKS:
                    h = d.legend_handle(d.MARKS[kind], self.Line2D, self.Patch)
                    face = self.rgba(h.get_markerfacecolor(), h.get_alpha())
                    edge = self.rgba(h.get_markeredgecolor(), h.get_alpha())
                    if len(c.get_facecolor()):
                        self.assertEqual(tuple(c.get_facecolor()[0]), face, kind)
                    if len(c.get_edgecolor()) and h.get_markeredgecolor() != "none":
                        self.assertEqual(tuple(c.get_edgecolor()[0]), edge, kind)
                    seen.add(kind)
        self.assertGreaterEqual(seen, {"merged", "signal", "ended", "killed", "wake"})

    def test_merged_wakes_have_a_mark_and_a_key_of_their_own(self):
        # The kernel found the student's SIGUSR1 still pending at two wakes.
        with open(fixture("pizza1-2-pause.strace")) as f:
            lines = f.readlines()
        sends = [
            i
            for i, line in enumerate(lines)
            if line.startswith("#pizza-timeline ksend ") and " 24357 " in line
        ]
        for i in sends[1:3]:
            lines[i] = lines[i].rstrip()[:-1] + "1\n"
        run = self.pkg.trace.parse_trace(lines)
        merged = [e for e in run.of(self.pkg.events.Wake) if e.merged]
        self.assertEqual(len(merged), 2)
        ax, kinds = self.axes(run)
        self.assertLessEqual({"wake", "wake_merged"}, kinds)
        drawn = {c.get_gid(): len(c.get_offsets()) for c in ax.collections}
        self.assertEqual(drawn["wake_merged"], 2)
        self.assertEqual(drawn["wake"], len(run.of(self.pkg.events.Wake)) - 2)

    def test_pizzas_out_at_once_never_share_a_look(self):
        looks = [self.drawing.look(p) for p in range(400)]
        for p in range(380):
            self.assertNotIn(looks[p], looks[p + 1 : p + 18], p)

    def test_the_legend_lists_what_is_drawn_from_the_one_table(self):
        run = self.parse("pizza3-3-blocked.strace")
        _, kinds = self.axes(run)
        self.assertIn("blocked", kinds)
        self.assertLessEqual(kinds, set(self.drawing.MARKS))

    def test_a_span_that_holds_notices_back_on_the_coordinators_lane(self):
        run = self.parse("pizza3-3-blocked.strace")
        ev = self.pkg.events
        coordinator = next(iter(run.processes))
        spans = [e for e in run.of(ev.Blocked) if e.pid == coordinator]
        self.assertEqual(len(spans), 1)
        starts = [p.start for p in run.processes.values() if p.pid != coordinator]
        self.assertLessEqual(spans[0].t, min(starts))
        self.assertGreaterEqual(spans[0].until, max(starts))

    def test_read_traces_show_their_value(self):
        run = self.parse("pizza4-3.strace")
        ev = self.pkg.events
        lanes = {pid: i for i, pid in enumerate(run.processes)}
        drawn = self.drawing.collect(run, lanes)
        results = [str(e.result) for e in run.of(ev.ReadTrace)]
        self.assertEqual([v[2] for v in drawn.values], results)
        self.assertIn("-1", results)
        self.assertEqual(len(drawn.points["read_piece"].x), results.count("4"))
        self.assertEqual(len(drawn.points["read_none"].x), len(results) - results.count("4"))

    def test_a_wave_of_notices_is_a_bundle_with_its_count(self):
        fig, ax = self.plt.subplots()
        self.addCleanup(self.plt.close, fig)
        wave = [(0.01 * i, 3.0, 0.5, 0.0) for i in range(12)]
        alone = [(2.0, 2.0, 2.1, 0.0)]
        kinds = set()
        self.drawing.draw_arrows(ax, {0: wave + alone}, kinds, True)
        self.assertEqual(kinds, {"notice", "bundle"})
        self.assertEqual([t.get_text() for t in ax.texts], ["12 notices"])

    def test_a_merged_wake_has_its_own_mark_and_key(self):
        # Three wakes of student 7 from recorder 99 and one delivery: the
        # second wake made the signal pending for good, the third merged.
        lines = [
            '6 0.000000 execve("\\x2f\\x70", ["\\x70", "\\x31"], 0x0 /* 0 vars */) = 0',
            "6 0.001000 clone(child_stack=NULL, flags=SIGCHLD) = 7",
            "#pizza-timeline recorder 99",
            "7 0.010500 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=99, "
            "si_uid=0} ---",
        ] + [f"#pizza-timeline wake {t} 7" for t in ("0.010000", "0.020000", "0.021000")]
        run = self.pkg.trace.parse_trace(line + "\n" for line in lines)
        ax, kinds = self.axes(run)
        self.assertLessEqual({"wake", "wake_merged"}, kinds)
        drawn = {c.get_gid(): [round(x, 6) for x, _ in c.get_offsets()] for c in ax.collections}
        self.assertEqual((drawn["wake"], drawn["wake_merged"]), ([0.01, 0.02], [0.021]))

    def test_lanes_left_out_are_said_and_can_be_chosen(self):
        run = self.parse("pizza2-4-merged.strace")
        procs = list(run.processes.values())
        shown, note = self.drawing.chosen_lanes(procs, {1, 3})
        self.assertEqual([p.who for p in shown], ["coordinator", "student 1", "student 3"])
        self.assertEqual(
            note,
            f"students 1,3 drawn of the run's {len(procs)} processes; "
            "choose others with --students",
        )
        _, note = self.drawing.chosen_lanes(procs, {99})
        self.assertEqual(
            note,
            f"no student drawn of the run's {len(procs)} processes; choose others with --students",
        )
        self.assertEqual(self.drawing.chosen_lanes(procs, None), (procs, None))

    def test_students_left_waiting_are_told_to_use_wake(self):
        still = self.caveats.stillness(self.parse("pizza1-3-still.strace"))
        self.assertIn("wake them with --wake MS", still)
        self.assertIsNone(self.caveats.stillness(self.parse("pizza1-3-wake.strace")))
        self.assertIsNone(self.caveats.stillness(self.parse("pizza2-4-merged.strace")))
        import pizza_timeline.summary

        said = pizza_timeline.summary.summary(self.parse("pizza1-3-still.strace"))
        self.assertIn(still, said.splitlines())

    def test_the_title_names_what_sets_the_build_apart(self):
        from matplotlib.figure import Figure
        import io

        titles = []
        save = Figure.savefig

        def keep_title(figure, *args, **kw):
            titles.append(figure.axes[0].get_title(loc="left"))
            return save(figure, *args, **kw)

        Figure.savefig = keep_title
        self.addCleanup(setattr, Figure, "savefig", save)
        said = (
            "students wait for a signal before each take",
            "students tell the coordinator with SIGUSR1, which it catches and ignores",
            "the coordinator does not catch SIGUSR1: the first notice ends it",
            "no signals",
            "whoever takes piece 8 orders the next pizza",
            "a student orders when it finds the pipe empty",
            "each read is traced",
            "the coordinator returns once the students exist",
            "students eat for 1 s per piece",
            "students eat for 3 s per piece",
        )
        for name, build in (
            ("pizza1-2-pause.strace", (0, 1)),
            ("pizza2-4-merged.strace", (1, 4, 8)),
            ("pizza3-2.strace", (2, 9)),
            ("pizza4-3.strace", (3, 5, 6, 7, 8)),
        ):
            with self.subTest(name):
                titles.clear()
                self.drawing.draw(self.parse(name), io.BytesIO(), "png")
                head, *settings = titles[0].split("\n")
                self.assertEqual(" ".join(settings), "; ".join(said[i] for i in build))

    def test_the_summary_says_whose_view_and_what_the_recorder_changes(self):
        import pizza_timeline.summary

        for name, whose in (
            ("pizza1-2-pause.strace", "the kernel's record"),
            ("pizza2-4-merged.strace", "strace's view"),
        ):
            said = pizza_timeline.summary.summary(self.parse(name)).splitlines()
            self.assertIn(whose, said[-2])
            self.assertTrue(said[-1].startswith("recorded under strace"), said[-1])
        said = pizza_timeline.summary.summary(self.parse("pizza2-4-merged.strace"))
        self.assertIn("3.1 to 3.8 times as long", said)
        said = pizza_timeline.summary.summary(self.parse("pizza4-3.strace"))
        self.assertEqual(
            said.splitlines()[-1], "recorded under strace, which stops each call it records"
        )


SVG = "{http://www.w3.org/2000/svg}"
LINK = "{http://www.w3.org/1999/xlink}href"


class PieceDigits(unittest.TestCase):
    """The picture the tool writes shows each take's piece as its digit."""

    def test_each_take_carries_its_digit_upright(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        out, events = os.path.join(folder, "t.svg"), os.path.join(folder, "t.jsonl")
        status, _, err = run_tool(
            self, "--from-trace", fixture("pizza2-4-merged.strace"), "-o", out, "--events", events
        )
        self.assertEqual(status, 0, err)
        takes = {}
        for e in support.read_events(events):
            if e["event"] == "take":
                takes[str(e["piece"])] = takes.get(str(e["piece"]), 0) + 1
        root = ET.parse(out).getroot()
        paths = {p.get("id"): p.get("d") for p in root.iter(SVG + "path")}
        drawn, shapes = {}, set()
        for group in root.iter(SVG + "g"):
            found = re.fullmatch(r"piece (\d+)", group.get("id", ""))
            if not found:
                continue
            uses = list(group.iter(SVG + "use"))
            drawn[found.group(1)] = len(uses)
            d = {paths[u.get(LINK).lstrip("#")] for u in uses}
            self.assertEqual(len(d), 1, found.group(1))
            shape = d.pop()
            numbers = [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?", shape)]
            xs, ys = numbers[0::2], numbers[1::2]
            # A digit stands taller than it is wide; "$1$" as text lies flat.
            self.assertGreater(max(ys) - min(ys), 1.2 * (max(xs) - min(xs)), found.group(1))
            shapes.add(shape)
        self.assertEqual(drawn, takes)
        self.assertEqual(len(shapes), len(takes))


class Settings(unittest.TestCase):
    """matplotlib draws with the tool's settings: none is read from the
    working folder, $MATPLOTLIBRC or a configuration folder that is not
    the caller's, and nothing is written there."""

    def test_settings_planted_around_the_tool_are_not_read(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        planted = "text.usetex: True\naxes.facecolor: red\nfigure.facecolor: red\n"
        others = os.path.join(folder, "others")
        os.mkdir(others)
        for path in (
            os.path.join(folder, "matplotlibrc"),
            os.path.join(folder, "named.rc"),
            os.path.join(others, "matplotlibrc"),
        ):
            with open(path, "w") as f:
                f.write(planted)
        # Not the caller's: anyone may write it, and as root another owns it.
        os.chmod(others, 0o777)
        if os.geteuid() == 0:
            os.chown(others, 65534, 65534)
        out = os.path.join(folder, "t.svg")
        env = dict(os.environ, MPLCONFIGDIR=others, MATPLOTLIBRC=os.path.join(folder, "named.rc"))
        status, _, err = run_tool(
            self, "--from-trace", fixture("pizza2-4-merged.strace"), "-o", out, cwd=folder, env=env
        )
        self.assertEqual((status, err), (0, ""))
        with open(out) as f:
            self.assertNotIn("#ff0000", f.read())
        self.assertEqual(os.listdir(others), ["matplotlibrc"])


class Names(unittest.TestCase):
    """A name from the run is plain text in the picture."""

    def test_a_dollar_in_the_programs_name(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        name = b"p$\\frac$"
        with open(fixture("pizza2-4-merged.strace")) as f:
            lines = f.readlines()
        for i, line in enumerate(lines):
            if " execve(" in line:
                hexed = "".join(f"\\x{b:02x}" for b in b"/bin/" + name)
                head, rest = line.split('execve("', 1)
                lines[i] = head + 'execve("' + hexed + rest[rest.index('"') :]
                break
        trace = os.path.join(folder, "t.strace")
        with open(trace, "w") as f:
            f.writelines(lines)
        out = os.path.join(folder, "t.png")
        status, stdout, stderr = run_tool(self, "--from-trace", trace, "-o", out)
        self.assertEqual(status, 0, stderr)
        self.assertIn("p$\\frac$", stdout)
        png_header(out)
        status, _, stderr = run_tool(self, "--from-trace", trace, "-o", out, "--students", "x")
        self.assertEqual(status, 2)
        self.assertIn("--students", stderr)


if __name__ == "__main__":
    sys.exit(support.main(globals()))

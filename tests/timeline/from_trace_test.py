#!/usr/bin/python3
"""Tests of the whole command line on kept traces: nothing runs."""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest

import support
from support import (FIXTURES, MAN_PAGE, fixture, load_package, png_header, read_events,
                     run_tool, take_lines)


class FromTrace(unittest.TestCase):
    """The whole command line on kept traces: nothing runs."""

    def redraw(self, name, *more):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.folder = folder
        out = {k: os.path.join(folder, f) for k, f in
               (("png", "run.png"), ("events", "run.jsonl"), ("trace", "run.json"))}
        trace = name if os.path.isabs(name) else fixture(name)
        status, stdout, stderr = run_tool(self, "--from-trace", trace, "-o", out["png"],
                                          "--events", out["events"], "--trace-events",
                                          out["trace"], *more)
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
        for name in os.listdir(FIXTURES):
            with self.subTest(name):
                out = self.redraw(name)
                events = read_events(out["events"])
                ordered, by, takes, total = self.summary_numbers()
                orders = [e for e in events if e["event"] == "order"]
                self.assertEqual(ordered, len(orders))
                self.assertEqual(sum(by.values()), ordered)
                self.assertEqual(by, {who: sum(1 for e in orders if e["who"] == who)
                                      for who in {e["who"] for e in orders}})
                for who, k in takes.items():
                    self.assertEqual(k, sum(1 for e in events
                                            if e["event"] == "take" and e["who"] == who), who)
                written = take_lines(fixture(name))
                self.assertEqual(total, sum(1 for e in events if e["event"] == "take"))
                # Every piece taken came from a pizza ordered in the trace.
                self.assertEqual([e for e in events if e["event"] == "take"
                                  and e.get("pizza") is None], [])
                self.assertEqual(total, len(written), name)

    def test_every_key_and_kind_is_documented(self):
        with open(MAN_PAGE) as f:
            page = f.read()
        documented = set(re.findall(r"^\.It Cm (\w+)", page, re.M)) | \
            set(re.findall(r"^\.Cm (\w+)", page, re.M))
        seen = set()
        for name in os.listdir(FIXTURES):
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
        names = {e["pid"]: e["args"]["name"] for e in items
                 if e["ph"] == "M" and e["name"] == "process_name"}
        self.assertEqual(sorted(names.values()),
                         ["coordinator"] + [f"student {i}" for i in range(4)])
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
        self.assertEqual(len(meals), sum(1 for e in read_events(out["events"])
                                         if e["event"] == "take"))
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


if __name__ == "__main__":
    sys.exit(support.main(globals()))

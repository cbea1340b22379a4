#!/usr/bin/python3
"""The Trace Event export, checked against the run's own events."""

import sys
import unittest

import support
from support import fixture, load_package


class TraceEvents(unittest.TestCase):
    """Flows for every notice and wake that arrived, ending at its arrival;
    meals that end where the next wait begins."""

    stdlib_only = True

    @classmethod
    def setUpClass(cls):
        cls.pkg = load_package()
        import pizza_timeline.export

        cls.export = pizza_timeline.export

    def exported(self, name):
        with open(fixture(name)) as f:
            run = self.pkg.trace.parse_trace(f)
        return run, self.export.trace_events(run)["traceEvents"]

    def test_a_flow_for_each_send_that_arrived_from_its_send_to_its_arrival(self):
        for name in ("pizza1-3-wake.strace", "pizza1-2-pause.strace", "pizza2-4-merged.strace"):
            with self.subTest(name):
                run, out = self.exported(name)
                ev = self.pkg.events
                sent = [
                    e
                    for e in run.events
                    if isinstance(e, (ev.Notice, ev.Wake)) and e.arrived is not None
                ]
                expected = sorted(
                    (
                        round(e.t * 1e6, 3),
                        round(e.arrived * 1e6, 3),
                        e.to if isinstance(e, ev.Notice) else e.pid,
                    )
                    for e in sent
                )
                starts = {e["id"]: e for e in out if e["ph"] == "s"}
                ends = {e["id"]: e for e in out if e["ph"] == "f"}
                self.assertEqual(starts.keys(), ends.keys())
                flows = sorted((starts[i]["ts"], ends[i]["ts"], ends[i]["pid"]) for i in ends)
                self.assertEqual(flows, expected)
                if run.of(ev.Wake):
                    # The recorder's wakes start on its own track.
                    recorder = [s for s in starts.values() if s["pid"] == self.export.RECORDER]
                    self.assertEqual(len(recorder), sum(1 for e in sent if isinstance(e, ev.Wake)))

    def test_orders_merges_and_outside_signals_as_the_run_has_them(self):
        ev, tick = self.pkg.events, self.export.TICK

        def us(t):
            return round(t * 1e6, 3)

        for name in ("pizza2-4-merged.strace", "pizza3-2.strace", "pizza1-2-pause.strace"):
            with self.subTest(name):
                run, out = self.exported(name)
                # An order lasts from its first line to its last.
                orders = [(e["ts"], e["dur"]) for e in out if e["name"].startswith("order of")]
                self.assertEqual(
                    orders, [(us(d.ordered), us(d.t - d.ordered)) for d in run.of(ev.Delivered)]
                )
                merged = [e for e in out if e["name"].endswith("(merged into a pending one)")]
                sends = run.of(ev.Notice) + run.of(ev.Wake)
                self.assertEqual(len(merged), sum(1 for e in sends if e.merged))
                # A signal from within the run is drawn as its send's flow.
                told = [
                    (e["ts"], e["name"]) for e in out if e["ph"] == "i" and e["cat"] == "signal"
                ]
                self.assertEqual(
                    told,
                    [
                        (us(s.t), f"{s.signal} from the {s.source}")
                        for s in run.of(ev.Signal)
                        if s.source != "run"
                    ],
                )
                self.assertTrue(told or merged)
                # Nothing lasts less than a tick: a flow needs a slice to bind to.
                self.assertEqual([e for e in out if e["ph"] == "X" and e["dur"] < tick], [])

    def test_a_meal_ends_where_the_wait_for_the_next_wake_begins(self):
        _, out = self.exported("pizza1-2-pause.strace")
        meals = [e["dur"] / 1e6 for e in out if e["name"].startswith("meal")]
        self.assertGreaterEqual(len(meals), 4)
        # Each student eats 1 s and is woken every 1.4 s; the last meal is cut by the end.
        for meal in meals[:-1]:
            self.assertAlmostEqual(meal, 1.0, delta=0.05)


if __name__ == "__main__":
    sys.exit(support.main(globals()))

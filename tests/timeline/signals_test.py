#!/usr/bin/python3
"""Tests of the tool's answer to Ctrl-C, SIGTERM and SIGHUP while it records."""

import os
import signal
import sys
import time

import support
from support import Recording, built, ours, png_header, read_events, take_lines, wait_until


class Signals(Recording):
    """Ctrl-C keeps what was recorded; SIGTERM and SIGHUP keep the events."""

    def wait_for_takes(self, tool):
        """Waits for a first take line in the trace, as strace writes it."""
        wait_until(lambda: take_lines(tool.trace_so_far()))

    def test_ctrl_c_ends_the_recording_and_draws_what_there_is(self):
        tool = self.start("-s", "60", built("pizza2"), "3")
        self.wait_for_takes(tool)
        started = time.monotonic()
        tool.signal(signal.SIGINT)
        self.assertEqual(tool.wait(), 0, tool.err)
        self.assertLess(time.monotonic() - started, 30)
        png_header(self.picture)
        events = read_events(self.events_file)
        self.assertLess(max(e["t"] for e in events), 60)
        self.assertIn("pizzas ordered: ", tool.out)
        self.assertEqual(ours(), [])

    def test_sigterm_and_sighup_keep_the_events(self):
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(sig.name):
                tool = self.start("-s", "60", built("pizza2"), "3")
                self.wait_for_takes(tool)
                tool.signal(sig)
                self.assertEqual(tool.wait(), status, tool.err)
                self.assertTrue(read_events(self.events_file))
                self.assertFalse(os.path.exists(self.picture))
                self.assertEqual(ours(), [])
                os.unlink(self.events_file)
                os.unlink(self.trace)


if __name__ == "__main__":
    sys.exit(support.main(globals()))

#!/usr/bin/python3
"""Tests of where the tool writes: what an output path names is never
harmed, an input is never an output, and a closed or full stream or disk
is said, naming what failed."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import support
from support import built, fixture, png_header, read_events, run_tool

TRACE = "pizza4-3.strace"


class Places(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def redraw(self, *args, prefix=()):
        return run_tool(self, "--from-trace", fixture(TRACE), *args, prefix=prefix)

    def assert_refused(self, status, out, err, expected):
        self.assertEqual((status, out), (2, ""), err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith("pizza-timeline: cannot write "), err)
        self.assertIn(expected, err)

    def test_a_dangling_symbolic_link_is_refused_and_makes_nothing(self):
        for option in ("-o", "--events", "--trace-events"):
            with self.subTest(option):
                link, target = self.path("out.png"), self.path("made.png")
                os.symlink(target, link)
                args = [option, link] if option == "-o" else \
                    ["-o", self.path("run.png"), option, link]
                self.assert_refused(*self.redraw(*args), "a symbolic link to nothing")
                self.assertEqual(os.listdir(self.folder), ["out.png"])
                os.unlink(link)

    def test_a_symbolic_links_target_is_written_and_the_link_kept(self):
        for name in ("picture.png", "events.jsonl"):
            with open(self.path(name), "w"):
                pass
            os.symlink(name, self.path("link-" + name))
        status, out, err = self.redraw("-o", self.path("link-picture.png"),
                                       "--events", self.path("link-events.jsonl"))
        self.assertEqual(status, 0, err)
        for name in ("picture.png", "events.jsonl"):
            self.assertEqual(os.readlink(self.path("link-" + name)), name)
        png_header(self.path("picture.png"))
        self.assertTrue(read_events(self.path("events.jsonl")))

    def test_a_device_is_written_in_place(self):
        device = self.path("null")
        try:
            os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            self.skipTest("cannot make a device here (needs CAP_MKNOD)")
        status, out, err = self.redraw("-o", self.path("run.png"), "--events", device)
        self.assertEqual(status, 0, err)
        self.assertTrue(stat.S_ISCHR(os.lstat(device).st_mode))
        self.assertEqual(sorted(os.listdir(self.folder)), ["null", "run.png"])

    def test_a_fifo_output_is_refused_at_once(self):
        fifo = self.path("fifo.png")
        os.mkfifo(fifo)
        for option in ("-o", "--events"):
            with self.subTest(option):
                args = [option, fifo] if option == "-o" else ["-o", self.path("run.png"),
                                                              option, fifo]
                self.assert_refused(*self.redraw(*args), "it is a FIFO")
                self.assertEqual(os.listdir(self.folder), ["fifo.png"])

    def test_an_output_that_is_an_input_is_refused(self):
        trace = self.path("run.strace")
        shutil.copy(fixture(TRACE), trace)
        os.symlink("run.strace", self.path("link.strace"))
        program = self.path("pizza5")
        shutil.copy(built("pizza5"), program)
        picture = ["-o", self.path("run.png")]
        cases = [
            (["--from-trace", trace, *picture, "--events", trace], "it is the trace read"),
            (["--from-trace", trace, *picture, "--trace-events", self.path("link.strace")],
             "it is the trace read"),
            (["--from-trace", trace, "-o", trace], "name it .png or .svg"),
        ]
        if shutil.which("strace"):	# a run is checked only where it could start
            cases.append(([*picture, "--keep-trace", program, program, "2"],
                          "it is the program run"))
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = run_tool(self, *args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(expected, err)
                self.assertEqual(sorted(os.listdir(self.folder)),
                                 ["link.strace", "pizza5", "run.strace"])
                with open(trace, "rb") as kept, open(fixture(TRACE), "rb") as f:
                    self.assertEqual(kept.read(), f.read())
                with open(program, "rb") as copy, open(built("pizza5"), "rb") as f:
                    self.assertEqual(copy.read(), f.read())

    def test_a_full_disk_is_said_with_the_file(self):
        # A small file system of its own, in a mount namespace, filled up
        # but for the room it is given.
        if subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("cannot make a mount namespace here")
        disk = self.path("disk")
        os.mkdir(disk)
        picture = os.path.join(disk, "run.png")
        for room, status, expected in (
                (0, 2, f"cannot write the picture '{picture}': No space left on device"),
                (8, 1, f"cannot write the picture '{picture}': No space left on device")):
            with self.subTest(room=room):
                fill = f'mount -t tmpfs -o size=256k none "$0" && ' \
                    f'head -c {(256 - room) * 1024} /dev/zero > "$0/fill"; exec "$@"'
                status_, out, err = self.redraw("-o", picture, prefix=(
                    "unshare", "--user", "--map-root-user", "--mount", "sh", "-c", fill, disk))
                self.assertEqual(status_, status, err)
                self.assertEqual(err, f"pizza-timeline: {expected}\n")
                self.assertEqual(out, "")

    def test_with_standard_error_closed_nothing_on_standard_output(self):
        bad = self.path("bad.strace")
        with open(bad, "w") as f:
            f.write("#pizza-timeline ended nan\n")
        closed = ("sh", "-c", 'exec "$@" 2>&-', "sh")
        for args, status in ((["-s", "0", built("pizza2"), "2"], 2),
                             (["--from-trace", bad, "-o", self.path("run.png")], 1)):
            with self.subTest(args=args):
                found = run_tool(self, *args, prefix=closed)
                self.assertEqual(found[:2], (status, ""))

    def test_a_summary_that_cannot_be_written_is_status_1(self):
        picture = self.path("run.png")
        for redirect, why in ((">&-", "standard output is closed"),
                              (">/dev/full", "No space left on device")):
            with self.subTest(redirect):
                status, out, err = self.redraw("-o", picture, prefix=(
                    "sh", "-c", f'exec "$@" {redirect}', "sh"))
                self.assertEqual(status, 1, err)
                self.assertEqual(err, f"pizza-timeline: cannot write the summary: {why}\n")
                png_header(picture)


if __name__ == "__main__":
    sys.exit(support.main(globals()))

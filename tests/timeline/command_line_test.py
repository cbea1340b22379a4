#!/usr/bin/python3
"""Tests of the command line's checks: each mistake refused before anything runs."""

import os
import shutil
import sys
import tempfile
import time
import unittest

import support
from support import built, fixture, run_tool


class CommandLine(unittest.TestCase):
    """Each mistake: one line on standard error, status 2, nothing run or written."""

    def test_each_mistake(self):
        pizza3 = built("pizza3")
        empty = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, empty)
        cases = [
            (["nosuchpizza", "2"], None, "unknown program 'nosuchpizza'"),
            ([pizza3, "abc"], None, "N must be a number"),
            ([pizza3, "-2"], None, "N must be a number"),
            ([pizza3, "08"], None, "N must be a number"),
            (["-s", "0", pizza3, "2"], None, "SECONDS must be a positive number"),
            (["-s", "x", pizza3, "2"], None, "SECONDS must be a positive number"),
            (["-s", "\x1b[2J", pizza3, "2"], None, "not '\\x1b[2J'"),
            (["-s", "1e6", pizza3, "2"], None, "'1e6': a recording lasts less than 1000000 s"),
            (["--wake", "-5", pizza3, "2"], None, "argument --wake: MS must be a positive number"),
            (["--wake", "0.5", pizza3, "2"], None, "at most once every 1 ms"),
            (["-o", os.path.join(empty, "run.gif"), pizza3, "2"], None, "name it .png or .svg"),
            ([pizza3], None, "required: N"),
            (
                ["--recorder", "strace", pizza3, "2"],
                {**os.environ, "PATH": empty},
                "install the package strace",
            ),
            (["--recorder", "ptrace", pizza3, "2"], None, "invalid choice: 'ptrace'"),
            (
                ["--from-trace", fixture("pizza4-3.strace"), "--recorder", "kernel"],
                None,
                "--recorder and --keep-trace need a run",
            ),
            (
                [
                    "--from-trace",
                    os.path.join(empty, "none"),
                ],
                None,
                "cannot read the trace",
            ),
            (["--from", "2", "--to", "1", pizza3, "2"], None, "--from must come before --to"),
            (
                [
                    "--from-trace",
                    fixture("pizza4-3.strace"),
                    "--keep-trace",
                    os.path.join(empty, "kept.strace"),
                ],
                None,
                "--keep-trace need a run",
            ),
            (
                ["--students", "\x1b[2J\x9b" + "9" * 99, pizza3, "2"],
                None,
                "'\\x1b[2J\\x9b" + "9" * 35 + "' is not a student number",
            ),
            # Refused as it is read: 150 ranges of 100001 would take gigabytes.
            (
                ["--students", ",".join(f"{i}00000-{i}99999" for i in range(150)), pizza3, "2"],
                None,
                "the list names more than 1000 students",
            ),
            (
                ["--students", ",".join(map(str, range(1001))), pizza3, "2"],
                None,
                "the list names more than 1000 students",
            ),
        ]
        for args, env, expected in cases:
            with self.subTest(args=args, env=env is not None):
                self.assert_refused(
                    ["-o", os.path.join(empty, "run.png"), *args], expected, empty, env
                )

    def test_each_bad_output_path_before_anything_runs(self):
        pizza2 = built("pizza2")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        missing = os.path.join(folder, "no", "such", "folder", "run.png")
        directory = tempfile.mkdtemp(suffix=".png")
        self.addCleanup(os.rmdir, directory)
        for option in ("-o", "--events", "--trace-events", "--keep-trace"):
            for path, why in (
                (missing, "No such file or directory"),
                (directory, "it is a directory"),
                ("/sys/run.png", ""),
                ("/proc/version/run.png", ""),
            ):
                with self.subTest(option=option, path=path):
                    args = (
                        [option, path]
                        if option == "-o"
                        else ["-o", os.path.join(folder, "run.png"), option, path]
                    )
                    started = time.monotonic()
                    self.assert_refused(["-s", "30", *args, pizza2, "3"], "cannot write ", folder)
                    self.assertIn(why, self.stderr)
                    self.assertLess(time.monotonic() - started, 20)

    def test_students_list(self):
        support.load_package()
        from pizza_timeline.cli import parse_students

        self.assertEqual(parse_students("0-2, 7"), {0, 1, 2, 7})
        self.assertEqual(len(parse_students("0-499,1000-1499")), 1000)
        for bad in ("", "a", "3-1", "-1", "1,,2"):
            with self.assertRaises(ValueError, msg=bad):
                parse_students(bad)

    def assert_refused(self, args, expected, folder, env=None):
        status, stdout, stderr = run_tool(self, *args, env=env)
        self.stderr = stderr
        self.assertEqual(status, 2, stderr)
        self.assertEqual(len(stderr.splitlines()), 1, stderr)
        self.assertIn(expected, stderr)
        self.assertTrue(stderr.startswith("pizza-timeline: "), stderr)
        self.assertEqual(stdout, "")
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    sys.exit(support.main(globals()))

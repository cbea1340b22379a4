#!/usr/bin/python3
"""Tests of the tool as installed."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support
from support import fixture, png_header


class Installed(unittest.TestCase):
    """The installed script finds its package."""

    def test_installed_tool_redraws_a_trace(self):
        build = os.environ.get("TIMELINE_BUILD")
        if not build or not shutil.which("cmake"):
            self.skipTest("no build folder given (TIMELINE_BUILD)")
        prefix = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, prefix)
        subprocess.run(
            ["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL
        )
        out = os.path.join(prefix, "run.png")
        done = subprocess.run(
            [
                sys.executable,
                os.path.join(prefix, "bin", "pizza-timeline"),
                "--from-trace",
                fixture("pizza4-3.strace"),
                "-o",
                out,
            ],
            capture_output=True,
            text=True,
            timeout=120,
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        png_header(out)


if __name__ == "__main__":
    sys.exit(support.main(globals()))

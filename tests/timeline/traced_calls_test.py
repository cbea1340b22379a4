#!/usr/bin/python3
"""The calls the recorder asks strace for exist on every architecture, or
are asked for as optional: strace refuses a name it does not know there."""

import os
import re
import sys
import unittest

import support

# The table of the architectures that take theirs from the generic one
# (arm64, riscv64, loongarch64): they lack fork, vfork, pipe and pause.
GENERIC = "/usr/include/asm-generic/unistd.h"


class TracedCalls(unittest.TestCase):
    def test_each_call_is_on_every_architecture_or_optional(self):
        if not os.path.exists(GENERIC):
            self.skipTest(f"{GENERIC} is not installed (Debian: linux-libc-dev)")
        with open(GENERIC) as f:
            generic = set(re.findall(r"^#define __NR(?:3264)?_(\w+) ", f.read(), re.M))
        support.load_package()
        from pizza_timeline.strace_recorder import TRACED

        calls = TRACED.split(",")
        self.assertEqual([c for c in calls if not c.startswith("?") and c not in generic], [])
        # Optional only where some architecture lacks it.
        self.assertEqual([c for c in calls if c.startswith("?") and c[1:] in generic], [])


if __name__ == "__main__":
    sys.exit(support.main(globals()))

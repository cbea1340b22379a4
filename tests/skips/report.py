#!/usr/bin/env python3
"""Says which tests of the last run skipped, whole or in part, and why.

    report.py RESULTS

RESULTS is the JUnit file the last CTest run wrote. CTest itself names
the tests it skipped but not why: each test says why in its own output,
as a line "skipped: WHY" (the project's scripts), a GoogleTest skip
message, or a unittest "... skipped 'WHY'" line for a part of a test.
"""

import re
import sys
import xml.etree.ElementTree as ET

GTEST_SKIP = re.compile(r"^\S+:\d+: Skipped\n(.*)$", re.M)
OURS = re.compile(r"^skipped: (.*)$", re.M)
PART = re.compile(r"^\s*(\w+) \(.*?\)( \[.*?\])? \.\.\. skipped '(.*)'$", re.M)
CLASS = re.compile(r"^setUpClass \(.*?\) \.\.\. skipped '(.*)'$", re.M)


def reasons(output: str) -> list[str]:
    found = OURS.findall(output) + GTEST_SKIP.findall(output) + CLASS.findall(output)
    return list(dict.fromkeys(r.strip() for r in found if r.strip()))


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print(f"no results of a whole run to read ({e}): run the tests first")
        return 0
    lines = []
    for case in cases:
        name = case.get("name", "?")
        output = case.findtext("system-out") or ""
        if case.get("status") == "notrun" and case.find("skipped") is not None:
            why = reasons(output) or ["(it gave no reason)"]
            lines += [f"  {name}: {w}" for w in why]
        elif case.get("status") == "run":
            lines += [f"  {name} ({part}{sub}): {why}" for part, sub, why in PART.findall(output)]
    print("\n".join(["Tests skipped here, and why:", *lines] if lines else ["No test skipped."]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when CTest skipped any test of the run.

    tools/check-skips.py JUNIT_XML

Reads the JUnit report that `ctest --output-junit` wrote. Every test in it,
of whatever tier (unit, process, browser, release, fuzz, wine), must have
run: a skipped one means that a tool the tier needs was missing (Chromium, a
helper program, openssl, Wine, libFuzzer) or that a test module ran no test
(tests/support/runtests.py reports that as a skip), and neither may turn a
run green. tools/install-deps.sh installs every tool a full run needs.
"""
import sys
import xml.etree.ElementTree as ET


def main(argv) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    skipped = []
    for case in ET.parse(argv[1]).getroot().iter("testcase"):
        if case.get("status") in ("notrun", "disabled") or case.find("skipped") is not None:
            skipped.append(case.get("name", ""))
    for name in skipped:
        print(f"skipped, but every test of a run must run: {name}", file=sys.stderr)
    return 1 if skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

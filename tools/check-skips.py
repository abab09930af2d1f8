#!/usr/bin/env python3
"""Fails when CTest skipped a test of a tier that the README promises.

    tools/check-skips.py JUNIT_XML

Reads the JUnit report that `ctest --output-junit` wrote. Every test whose
name starts with one of the promised tiers ("process.", "browser.", "fuzz.",
"wine.") must have run: a skipped one means a tool that the tier needs was missing, and
a missing tool must not turn a tier green.
"""
import sys
import xml.etree.ElementTree as ET

PROMISED = ("process.", "browser.", "fuzz.", "wine.")


def main(argv) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    skipped = []
    for case in ET.parse(argv[1]).getroot().iter("testcase"):
        name = case.get("name", "")
        if case.get("status") in ("notrun", "disabled") or case.find("skipped") is not None:
            if name.startswith(PROMISED):
                skipped.append(name)
    for name in skipped:
        print(f"skipped, but its tier is promised: {name}", file=sys.stderr)
    return 1 if skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

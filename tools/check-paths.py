#!/usr/bin/env python3
"""Checks the one rule for paths in src/ (CONTRIBUTING.md, "Paths"): text
becomes a path, and a path text, only through the helpers of
common/text.hpp. Flags the conversions that on Windows go through the C
runtime's code page: path::string(), u8string() and generic_string() (the
helpers use native()), u8path(), and a path made from a std::string.

    tools/check-paths.py      lists what it flags; exit 1 when anything is

Comments are not code: a line whose code part holds none of these passes.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
FORBIDDEN = re.compile(r"\.(?:string|u8string|generic_string|generic_u8string)\(\)|\bu8path\(|path\(std::string\b")


def code_of(line: str) -> str:
    """The line without a // comment (string literals in src/ hold no //
    before a flagged call)."""
    return line.split("//", 1)[0]


def main() -> int:
    found = []
    for dirpath, _, files in os.walk(ROOT):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".hpp.in")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    if FORBIDDEN.search(code_of(line)):
                        found.append(f"{os.path.relpath(path, ROOT)}:{number}: {line.strip()}")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} conversions between paths and text outside common/text.hpp's helpers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Runs one test module with unittest for CTest.

Exit status: 0 when the tests passed, 1 when any failed, and 77 when every
test of the module was skipped (a missing tool, say), which CTest reports as
skipped rather than passed (SKIP_RETURN_CODE).
"""
import os
import sys
import unittest

SKIPPED = 77


def main(argv) -> int:
    if len(argv) != 2:
        print("usage: runtests.py MODULE", file=sys.stderr)
        return 2
    sys.path.insert(0, os.getcwd())  # the test's own directory, as "python -m unittest" has it
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        print(f"every test of {argv[1]} was skipped", file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

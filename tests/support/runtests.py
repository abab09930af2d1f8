"""Runs one test module with unittest for CTest.

Exit status: 0 when the tests passed, 1 when any failed, and 77 when the
module did not really run (CTest reports it as skipped rather than passed,
SKIP_RETURN_CODE, and tools/check-skips.py fails the run on it): no test ran,
every test was skipped (a missing tool, say), or a whole class or the module
was skipped in its set-up, which unittest counts as no test at all ("Ran 0
tests ... OK"). Against the Windows build, the tests listed in
mftest.WINE_SKIPS are skipped with their reasons, and a missing Wine skips
the whole module.
"""
import os
import shutil
import sys
import unittest

SKIPPED = 77


def tests_of(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from tests_of(test)
        else:
            yield test


def skip_for_wine(suite) -> unittest.TestSuite:
    """The suite with each test listed in mftest.WINE_SKIPS replaced by a skip that gives its reason."""
    import mftest
    out = unittest.TestSuite()
    for test in tests_of(suite):
        reason = mftest.wine_skip_reason(test.id())
        if reason is not None:
            setattr(test, test._testMethodName, unittest.skip(f"under Wine: {reason}")(lambda *a: None))
        out.addTest(test)
    return out


def main(argv) -> int:
    if len(argv) != 2:
        print("usage: runtests.py MODULE", file=sys.stderr)
        return 2
    sys.path.insert(0, os.getcwd())  # the test's own directory, as "python -m unittest" has it
    import mftest
    if mftest.RUNNER and shutil.which(mftest.RUNNER[0]) is None:
        print(f"{mftest.RUNNER[0]} not found: every test of {argv[1]} was skipped", file=sys.stderr)
        return SKIPPED
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[1])
    if mftest.WINDOWS:
        suite = skip_for_wine(suite)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A skip in setUpClass or setUpModule is recorded against a placeholder,
    # not a test, and the tests it stood for are not counted as run.
    wholesale = [(holder, reason) for holder, reason in result.skipped if not isinstance(holder, unittest.TestCase)]
    for holder, reason in wholesale:
        print(f"{argv[1]}: {holder} was skipped as a whole: {reason}", file=sys.stderr)
    if wholesale:
        return SKIPPED
    if result.testsRun == 0:
        print(f"{argv[1]}: no test ran", file=sys.stderr)
        return SKIPPED
    if len(result.skipped) == result.testsRun:
        if mftest.WINDOWS and all(mftest.wine_skip_reason(test.id()) for test, _ in result.skipped):
            # Not a missing tool: each test is listed, with its reason, as one that cannot hold under Wine.
            print(f"every test of {argv[1]} is listed in mftest.WINE_SKIPS", file=sys.stderr)
            return 0
        print(f"every test of {argv[1]} was skipped", file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

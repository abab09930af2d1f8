#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and UBSan, and
# runs every test tier through CTest: first the Linux tiers (unit, process,
# browser); then the fuzz targets, built with clang, each for a short pass on
# its seed corpus (the fuzz preset, label "fuzz"); then the Windows program,
# cross-built with tools/build-windows.sh (the shipped windows-release build
# and the windows-test build), under Wine (label "wine").
# A promised tier that CTest skipped (a missing tool) fails the run.
#
# Arguments go to the Linux tiers' ctest run (say, -L unit or -R Framing) and
# skip the fuzz and Windows tiers; with none, everything runs, as CI does.
# MARKFERRY_TEST_WINDOWS=0 leaves the Windows tier out of a full run (it is on
# by default), and =1 adds it to a run with arguments, which its ctest run then
# gets too.
set -euo pipefail
cd "$(dirname "$0")/.."

phase() { echo "test.sh: $1 took $(($(date +%s) - $2)) s" >&2; }

bash tools/install-deps.sh
cmake --preset dev
started=$(date +%s)
cmake --build --preset dev
phase "the Linux build" "$started"

status=0
started=$(date +%s)
ctest --preset dev -j2 -LE wine --output-junit "$PWD/build/dev/ctest-junit.xml" "$@" || status=$?
python3 tools/check-skips.py build/dev/ctest-junit.xml || status=1
phase "the Linux tiers" "$started"

if [ $# -eq 0 ]; then
  started=$(date +%s)
  fuzz_report=build/fuzz/ctest-junit.xml
  if cmake --preset fuzz && cmake --build --preset fuzz; then
    ctest --preset fuzz -j2 --output-junit "$PWD/$fuzz_report" || status=$?
    python3 tools/check-skips.py "$fuzz_report" || status=1
  else
    echo "the fuzz preset did not build: the fuzz tier did not run" >&2
    status=1
  fi
  phase "the fuzz tier" "$started"
fi

if [ "${MARKFERRY_TEST_WINDOWS:-$(($# == 0))}" = 1 ]; then
  started=$(date +%s)
  bash tools/build-windows.sh windows-release >/dev/null
  bash tools/build-windows.sh windows-test >/dev/null
  phase "the Windows builds" "$started"

  started=$(date +%s)
  # A module that fails under Wine runs once more, and fails the run only if
  # it fails again. On a loaded machine about one module run in ten failed
  # under Wine, in ways the same tests never show on Linux (a sign-in answered
  # 50 as the first command of a test, a store read refused just after a host
  # exited) and whose cause in Wine is not found yet; CTest's output still
  # shows every first failure.
  ctest --preset dev -j2 -L wine --repeat until-pass:2 --output-junit "$PWD/build/dev/ctest-junit-wine.xml" "$@" ||
    status=$?
  python3 tools/check-skips.py build/dev/ctest-junit-wine.xml || status=1
  phase "the Wine tier" "$started"
fi
exit "$status"

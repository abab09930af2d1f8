#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and UBSan, and
# runs every test tier (unit, process, browser) through CTest; then builds the
# fuzz targets with clang and runs each for a short pass on its seed corpus
# (CTest label "fuzz", the fuzz preset). A promised tier that CTest skipped (a
# missing tool) fails the run.
#
# Arguments go to the first CTest run (say, -L unit or -R Framing) and skip
# the fuzz pass; with none, everything runs, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset dev
cmake --build --preset dev
report=build/dev/ctest-junit.xml
status=0
ctest --preset dev -j2 --output-junit "$PWD/$report" "$@" || status=$?
python3 tools/check-skips.py "$report" || status=1

if [ $# -eq 0 ]; then
  fuzz_report=build/fuzz/ctest-junit.xml
  if cmake --preset fuzz && cmake --build --preset fuzz; then
    ctest --preset fuzz -j2 --output-junit "$PWD/$fuzz_report" || status=$?
    python3 tools/check-skips.py "$fuzz_report" || status=1
  else
    echo "the fuzz preset did not build: the fuzz tier did not run" >&2
    status=1
  fi
fi
exit "$status"

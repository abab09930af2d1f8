#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and UBSan, and
# runs every test tier (unit, process, browser) through CTest; then builds the
# fuzz targets with clang and runs each for a short pass on its seed corpus
# (CTest label "fuzz", the fuzz preset).
#
# Arguments go to the first CTest run (say, -L unit or -R Framing) and skip
# the fuzz pass; with none, everything runs, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset dev
cmake --build --preset dev
status=0
ctest --preset dev -j2 "$@" || status=$?

if [ $# -eq 0 ]; then
  cmake --preset fuzz
  cmake --build --preset fuzz
  ctest --preset fuzz -j2 || status=$?
fi
exit "$status"

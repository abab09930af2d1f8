#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and UBSan, and
# runs every test tier through CTest: first the Linux tiers (unit, process,
# browser), then the Windows program, cross-built with tools/build-windows.sh
# (the shipped windows-release build and the windows-test build), under Wine
# (label "wine"). A promised tier that CTest skipped (a missing tool) fails the
# run. Arguments go to both ctest runs.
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

started=$(date +%s)
bash tools/build-windows.sh windows-release >/dev/null
bash tools/build-windows.sh windows-test >/dev/null
phase "the Windows builds" "$started"

started=$(date +%s)
ctest --preset dev -j2 -L wine --output-junit "$PWD/build/dev/ctest-junit-wine.xml" "$@" || status=$?
python3 tools/check-skips.py build/dev/ctest-junit-wine.xml || status=1
phase "the Wine tier" "$started"
exit "$status"

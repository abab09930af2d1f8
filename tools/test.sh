#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and UBSan, and
# runs every test tier (unit, process, browser) through CTest. A promised tier
# that CTest skipped (a missing tool) fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset dev
cmake --build --preset dev
report=build/dev/ctest-junit.xml
status=0
ctest --preset dev -j2 --output-junit "$PWD/$report" "$@" || status=$?
python3 tools/check-skips.py "$report" || status=1
exit "$status"

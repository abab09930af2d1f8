#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and UBSan, and
# runs every test tier (unit, process, browser) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j2 "$@"

#!/usr/bin/env bash
# Turns this source tree into one self-contained markferry.exe for 64-bit
# Windows on a Debian 12 machine: installs the build tools, cross-builds the
# libraries from Debian's source packages (cached between runs, see
# build-windows-deps.sh), builds the windows-release preset and checks that the
# program needs no DLL beside it.
# Usage: build-windows.sh
# Environment: JOBS (parallel compile jobs, default 2).
# The last line of standard output is the path of markferry.exe.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
started=$(date +%s)

bash tools/install-deps.sh
MARKFERRY_WINDOWS_DEPS=$(bash tools/build-windows-deps.sh | tail -n 1)
export MARKFERRY_WINDOWS_DEPS

cmake --preset windows-release >&2
nice cmake --build --preset windows-release -j "${JOBS:-2}" >&2
exe=$root/build/windows-release/src/markferry.exe
bash tools/check-windows-exe.sh "$exe" >&2
echo "build-windows: done in $(($(date +%s) - started)) s" >&2
echo "$exe"

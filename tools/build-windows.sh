#!/usr/bin/env bash
# Turns this source tree into one self-contained markferry.exe for 64-bit
# Windows on a Debian 12 machine: installs the build tools, cross-builds the
# libraries from Debian's source packages (cached between runs, see
# build-windows-deps.sh), builds a Windows preset and checks that the program
# is of the GUI subsystem and needs no DLL beside it.
# Usage: build-windows.sh [PRESET]
#   PRESET is windows-release (the program to ship and its installer,
#   build/windows-release/markferry-<version>-installer.exe; the default) or
#   windows-test (the program the Wine tier runs, with the tests' helper tools).
# Environment: JOBS (parallel compile jobs, default 2);
#   MARKFERRY_WINDOWS_DEPS_CACHE, the cache root of the Windows libraries
#   (default: build-windows-deps.sh's, under ${XDG_CACHE_HOME:-$HOME/.cache}).
# The last line of standard output is the path of markferry.exe.
set -euo pipefail
# Bash reads a script while it runs it: an edit of this file saved during a
# run would be read from the old offset, half-way through a line. The braces
# make bash read the whole script before it runs any of it, and the exit
# stops it from reading anything an edit may add.
{
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
preset=${1:-windows-release}
case "$preset" in
  windows-release|windows-test) ;;
  *) echo "build-windows: unknown preset $preset (windows-release or windows-test)" >&2; exit 2 ;;
esac
started=$(date +%s)

bash tools/install-deps.sh >&2
MARKFERRY_WINDOWS_DEPS=$(bash tools/build-windows-deps.sh ${MARKFERRY_WINDOWS_DEPS_CACHE:+"$MARKFERRY_WINDOWS_DEPS_CACHE"} | tail -n 1)
export MARKFERRY_WINDOWS_DEPS

# CMake keeps where it found each library in the build folder's cache: a build
# folder configured against another prefix (another cache root, or a new key
# after a compiler update) would go on linking that prefix's libraries. Such a
# folder is configured afresh.
stamp=build/$preset/markferry-windows-deps
fresh=()
if [ -f "build/$preset/CMakeCache.txt" ] && [ "$(cat "$stamp" 2>/dev/null)" != "$MARKFERRY_WINDOWS_DEPS" ]; then
  echo "build-windows: build/$preset was configured against other libraries; configuring it afresh" >&2
  fresh=(--fresh)
fi
cmake --preset "$preset" "${fresh[@]}" >&2
echo "$MARKFERRY_WINDOWS_DEPS" >"$stamp"
nice cmake --build --preset "$preset" -j "${JOBS:-2}" >&2
exe=$root/build/$preset/src/markferry.exe
bash tools/check-windows-exe.sh "$exe" >&2
echo "build-windows: $preset done in $(($(date +%s) - started)) s" >&2
echo "$exe"
exit 0
}

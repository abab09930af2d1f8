#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and UBSan, and
# runs every test tier through CTest: the Linux tiers (unit, process, browser,
# release); the fuzz targets, built with clang, each for a short pass on its
# seed corpus (the fuzz preset, label "fuzz"); and the Windows program,
# cross-built with tools/build-windows.sh (the shipped windows-release build
# and the windows-test build), under Wine (label "wine").
# A promised tier that CTest skipped (a missing tool) fails the run.
#
# The builds that no test waits for yet run beside the tests, at the lowest
# priority, so that they take only what the tests leave of the processors:
# the Windows libraries and both Windows builds from the start, the fuzz build
# once the Linux build is done. The tiers themselves run one after another,
# each with the machine to itself but for those builds; the Wine tier, the
# most sensitive to load, runs last, alone. The output of a build that runs
# beside the tests goes to build/test-logs/STAGE.log, shown when it fails.
# At the end a table gives each stage's start, wall time and processor time.
#
# Arguments go to the Linux tiers' ctest run (say, -L unit or -R Framing) and
# skip the fuzz and Windows tiers; with none, everything runs, as CI does.
# MARKFERRY_TEST_WINDOWS=0 leaves the Windows tier out of a full run (it is on
# by default), and =1 adds it to a run with arguments, which its ctest run then
# gets too.
#
# Every cache it builds or reads lives under ${XDG_CACHE_HOME:-$HOME/.cache}/markferry
# (the Linux and Windows libraries built from Debian's source packages); a run
# with XDG_CACHE_HOME set to an empty folder is a cold run.
# MARKFERRY_WINDOWS_DEPS_CACHE names another cache root for the Windows
# libraries (tools/build-windows.sh).
set -euo pipefail
# Bash reads a script while it runs it: an edit of this file saved during a
# run would be read from the old offset, half-way through a line. The braces
# make bash read the whole script before it runs any of it, and the exit
# stops it from reading anything an edit may add.
{
cd "$(dirname "$0")/.."

windows=${MARKFERRY_TEST_WINDOWS:-$(($# == 0))}
fuzz=$(($# == 0))
logs=$PWD/build/test-logs
mkdir -p "$logs"
stages=$logs/stages
: >"$stages"
run_started=$(date +%s)

# cpu_ticks and tick_hz
source tools/cputime.sh

# stage NAME COMMAND...: runs COMMAND as one stage of the run and notes in the
# table when it started, how long it took, the processor time it and all it
# started used, and its exit status, which it returns.
stage() {
  local name=$1 me=$BASHPID
  shift
  local wall0 cpu0 rc=0
  wall0=$(date +%s%N)
  cpu0=$(cpu_ticks "$me")
  "$@" || rc=$?
  printf '%s %d %d %d %d %s\n' "$name" $((wall0 / 1000000000 - run_started)) \
    $((($(date +%s%N) - wall0) / 1000000000)) $((($(cpu_ticks "$me") - cpu0) / tick_hz)) "$rc" \
    "${in_background:-0}" >>"$stages"
  return "$rc"
}

# beside NAME COMMAND...: starts COMMAND in the background at the lowest
# priority, its output in $logs/NAME.log; `await NAME` waits for it. Each runs
# in a process group of its own (job control), so that a run that ends early
# can stop it with all it started.
set -m
declare -A background=()
beside() {
  local name=$1
  shift
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    in_background=1
    "$@"
  ) >"$logs/$name.log" 2>&1 &
  background[$name]=$!
}

# await NAME: waits for what `beside NAME` started, shows its output if it
# failed, and returns its status.
await() {
  local rc=0
  wait "${background[$1]}" || rc=$?
  unset "background[$1]"
  if [ "$rc" -ne 0 ]; then
    echo "test.sh: $1 failed (exit $rc); its output ($logs/$1.log):" >&2
    cat "$logs/$1.log" >&2
  fi
  return "$rc"
}

mmss() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# The table of the stages, printed however the run ends; what still runs in
# the background when the run ends early is stopped.
report() {
  local rc=$?
  local name start wall cpu status bg pid
  for pid in "${background[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  {
    echo
    echo "test.sh: the stages of this run (minutes:seconds; cpu is the processor time of the stage and of all"
    echo "it ran; \"beside\" marks a build that ran in the background, at the lowest priority, beside the stages"
    echo "that started after it)"
    printf '  %-20s %7s %7s %7s  %s\n' stage start wall cpu result
    while read -r name start wall cpu status bg; do
      printf '  %-20s %7s %7s %7s  %s%s\n' "$name" "$(mmss "$start")" "$(mmss "$wall")" "$(mmss "$cpu")" \
        "$([ "$status" -eq 0 ] && echo ok || echo "failed ($status)")" "$([ "$bg" = 1 ] && echo ", beside")"
    done < <(sort -s -n -k2,2 "$stages")
    printf '  %-20s %7s %7s %7s  %s\n' "the whole run" "0:00" "$(mmss $(($(date +%s) - run_started)))" \
      "$(mmss $(($(cpu_ticks $$) / tick_hz)))" "$([ "$rc" -eq 0 ] && echo ok || echo "failed ($rc)")"
  } >&2
}
trap report EXIT

status=0
stage packages bash tools/install-deps.sh

windows_builds() {
  stage windows-libraries bash tools/build-windows-deps.sh ${MARKFERRY_WINDOWS_DEPS_CACHE:+"$MARKFERRY_WINDOWS_DEPS_CACHE"} &&
    stage windows-release bash tools/build-windows.sh windows-release &&
    stage windows-test bash tools/build-windows.sh windows-test
}
if [ "$windows" = 1 ]; then beside windows windows_builds; fi

stage linux-build sh -c 'cmake --preset dev && cmake --build --preset dev'

if [ "$fuzz" = 1 ]; then beside fuzz-build stage fuzz-build sh -c 'cmake --preset fuzz && cmake --build --preset fuzz'; fi

linux_tiers() {
  local rc=0
  ctest --preset dev -j2 -LE wine --output-junit "$PWD/build/dev/ctest-junit.xml" "$@" || rc=$?
  python3 tools/check-skips.py build/dev/ctest-junit.xml || rc=1
  return "$rc"
}
stage linux-tiers linux_tiers "$@" || status=1

if [ "$fuzz" = 1 ]; then
  fuzz_tier() {
    local rc=0 report=build/fuzz/ctest-junit.xml
    ctest --preset fuzz -j2 --output-junit "$PWD/$report" || rc=$?
    python3 tools/check-skips.py "$report" || rc=1
    return "$rc"
  }
  if await fuzz-build; then
    stage fuzz-tier fuzz_tier || status=1
  else
    echo "the fuzz preset did not build: the fuzz tier did not run" >&2
    status=1
  fi
fi

if [ "$windows" = 1 ]; then
  # A module that fails under Wine runs once more, and fails the run only if
  # it fails again. On a loaded machine about one module run in ten failed
  # under Wine, in ways the same tests never show on Linux (a sign-in answered
  # 50 as the first command of a test, a store read refused just after a host
  # exited). One cause was the test servers' (a killed host's connection,
  # kept open by the wineserver, stalled a stand-in's accept() in its TLS
  # handshake); whether it was the only one is not known yet. CTest's output
  # still shows every first failure.
  wine_tier() {
    local rc=0
    ctest --preset dev -j2 -L wine --repeat until-pass:2 --output-junit "$PWD/build/dev/ctest-junit-wine.xml" "$@" ||
      rc=$?
    python3 tools/check-skips.py build/dev/ctest-junit-wine.xml || rc=1
    return "$rc"
  }
  if await windows; then
    stage wine-tier wine_tier "$@" || status=1
  else
    echo "the Windows program did not build: the Wine tier did not run" >&2
    status=1
  fi
fi
exit "$status"
}

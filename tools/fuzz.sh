#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan and UBSan) and runs every fuzz
# target of fuzz/ in turn for SECONDS each, or only the targets named:
#
#   tools/fuzz.sh SECONDS [TARGET...]
#
# Each target starts from its committed seeds (fuzz/corpus/<target>) and from
# the scratch corpus of earlier runs (build/fuzz/fuzz/runs/<target>/corpus),
# where new entries go; the committed corpus is only read. Findings are kept
# in build/fuzz/fuzz/runs/<target>/findings. At the end one line per target
# gives its executions and findings. Exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift

bash tools/install-deps.sh
cmake --preset fuzz >/dev/null
nice cmake --build --preset fuzz -j2

manifest=build/fuzz/fuzz/targets.txt
runs=build/fuzz/fuzz/runs
summary=()
failed=0
while read -r name binary max_len seeds; do
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  echo "== $name: $seconds s, max_len $max_len"
  mkdir -p "$runs"
  if ! nice bash tools/fuzz-target.sh "$binary" "$seconds" "$max_len" "$seeds" "$runs/$name" | tee "$runs/$name.out"; then
    failed=1
  fi
  summary+=("$(head -n 1 "$runs/$name.out")")
done <"$manifest"

if [ ${#summary[@]} -eq 0 ]; then
  echo "no such target: $*" >&2
  exit 2
fi
echo
printf '%s\n' "${summary[@]}"
exit "$failed"

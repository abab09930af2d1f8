#!/usr/bin/env bash
# Runs one libFuzzer target for a given time and prints one summary line:
#   fuzz <name>: <executions> executions in <seconds> s, scratch corpus <n> entries, findings: <none | files>
#
#   tools/fuzz-target.sh [--fresh] BINARY SECONDS MAX_LEN SEEDS WORKDIR
#
# New corpus entries go to WORKDIR/corpus, never to SEEDS (the committed seed
# corpus, only read); what the fuzzer finds goes to WORKDIR/findings, and the
# fuzzer's output to WORKDIR/log. --fresh empties WORKDIR first (CTest's short
# pass starts from the seeds alone); without it the scratch corpus of earlier
# runs is kept and fuzzed further. The exit status is the fuzzer's: 0 when it
# found nothing.
set -uo pipefail

fresh=0
if [ "${1:-}" = "--fresh" ]; then
  fresh=1
  shift
fi
if [ $# -ne 5 ]; then
  echo "usage: $0 [--fresh] BINARY SECONDS MAX_LEN SEEDS WORKDIR" >&2
  exit 2
fi
binary=$1 seconds=$2 max_len=$3 seeds=$4 work=$5
name=$(basename "$binary")
name=${name#fuzz_}

if [ "$fresh" -eq 1 ]; then rm -rf "$work"; fi
mkdir -p "$work/corpus" "$work/findings"
rm -f "$work/findings"/*

# -len_control: inputs may grow to max_len within the first minutes, not hours;
# -timeout: one input may take this long (a loaded machine, the sanitizers);
# -rss_limit_mb: memory out of proportion to a max_len input is a finding.
start=$SECONDS
"$binary" \
  -max_total_time="$seconds" \
  -max_len="$max_len" \
  -len_control=10 \
  -timeout=25 \
  -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -artifact_prefix="$work/findings/" \
  "$work/corpus" "$seeds" >"$work/log" 2>&1
status=$?
elapsed=$((SECONDS - start))

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
corpus=$(find "$work/corpus" -type f | wc -l)
findings=$(cd "$work/findings" && ls)
echo "fuzz $name: ${executions:-?} executions in $elapsed s, scratch corpus $corpus entries," \
  "findings: ${findings:-none}"
if [ "$status" -ne 0 ]; then
  echo "fuzz $name: exit status $status; the fuzzer's last words ($work/log):"
  tail -n 60 "$work/log"
  for f in "$work/findings"/*; do
    [ -f "$f" ] && echo "reproduce: $binary $f"
  done
fi
exit "$status"

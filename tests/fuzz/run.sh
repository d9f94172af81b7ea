#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on a copy of its seed corpus
# (new inputs never land in the repository) and prints how many inputs
# each one executed. A crash stops the script with libFuzzer's report and
# the crashing input in the work directory.
# Usage: tests/fuzz/run.sh [seconds-per-target] [build-directory]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=${2:-build-fuzz}
work="$build/fuzz-work"

for source in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  rm -rf "$work/$name"
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp tests/fuzz/corpus/"$name"/* "$work/$name/corpus/"
  log="$work/$name/log.txt"
  # A primorial sieve file up to n = 2^31 - 1 builds the prime table that
  # far (half a minute under the sanitizers), and with the bitmaps of such
  # a range needs about a gigabyte: legitimate inputs, not hangs.
  if ! "$build/$name" -max_total_time="$seconds" -timeout=600 -rss_limit_mb=3072 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzzing $name failed; input in $work/$name/artifacts/"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "$name: $runs inputs in ${seconds} s, no crash"
done

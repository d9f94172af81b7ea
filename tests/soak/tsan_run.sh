#!/usr/bin/env bash
# A real multi-threaded run under ThreadSanitizer: 8 threads, a checkpoint
# every second (each one rewrites the output sieve file, which is also the
# input), stopped by SIGTERM and then resumed to the end. (A background job
# of a script starts with SIGINT ignored, and the program keeps it so.) Both runs must end
# with status 0 and without a single ThreadSanitizer report; with a second
# binary given, the result must equal that binary's uninterrupted run.
# Usage: tests/soak/tsan_run.sh TSAN-BINARY [REFERENCE-BINARY]
set -euo pipefail
tsan_binary=$(realpath "$1")
reference_binary=${2:+$(realpath "$2")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

create=(-x -N 5000 -P 100000 -o sieve.txt)
job=(-i sieve.txt -o sieve.txt -p 100000 -P 40000000 -t 8 -c 1 -r 1)

fail() {
  echo "tsan run: $1"
  [ -f "$2" ] && tail -n 40 "$2"
  exit 1
}

# Ends with status 0 and no report, else fails the script.
check_run() {
  local status=$1 err=$2 expected=$3
  [ "$status" -eq 0 ] || fail "exit status $status" "$err"
  ! grep -q "WARNING: ThreadSanitizer" "$err" || fail "ThreadSanitizer reported a race" "$err"
  grep -q "^$expected" "$err" || fail "no line \"$expected\"" "$err"
}

# Waits until the first run's file $1 has a line starting with $2 beyond
# the first $3, at most 600 seconds; fails if the run ends first.
wait_for_lines() {
  local waited
  for ((waited = 0; ; waited++)); do
    [ "$(grep -c "^$2" "$1" || true)" -gt "$3" ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "the first run ended before a line \"$2\" in $1" first.err
    [ "$waited" -lt 6000 ] || fail "no line \"$2\" in $1 within 600 seconds" first.err
    sleep 0.1
  done
}

mkdir "$work/tsan"
cd "$work/tsan"
"$tsan_binary" "${create[@]}" >/dev/null 2>create.err || fail "creating the sieve failed" create.err

"$tsan_binary" "${job[@]}" >first.out 2>first.err &
pid=$!
# Stopped once a worker runs (the handler is in place by then) and a
# periodic checkpoint has been written since, however slow the machine.
wait_for_lines first.err "Thread 0 starting" 0
wait_for_lines first.err "Wrote " "$(grep -c "^Wrote " first.err || true)"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
check_run "$status" first.err "Sieve incomplete: "
checkpoints=$(grep -c "^Wrote " first.err || true)

status=0
"$tsan_binary" "${job[@]}" >second.out 2>second.err || status=$?
check_run "$status" second.err "Sieve complete: "
grep -q "^Resuming from checkpoint" second.err || fail "the second run did not resume" second.err
echo "tsan run: 8 threads, $checkpoints checkpoints before SIGTERM, resumed to the end, no report"

if [ -n "$reference_binary" ]; then
  mkdir "$work/reference"
  cd "$work/reference"
  "$reference_binary" "${create[@]}" >/dev/null 2>&1
  "$reference_binary" "${job[@]}" >/dev/null 2>whole.err
  cmp -s sieve.txt "$work/tsan/sieve.txt" || fail "sieve file differs from the uninterrupted run" whole.err
  [ "$(grep '^count=' whole.err)" = "$(grep '^count=' "$work/tsan/second.err")" ] ||
    fail "count and sum differ from the uninterrupted run" whole.err
  echo "tsan run: sieve file and count and sum equal to the uninterrupted run"
fi

# Shared by the engine tests: installs the build under a temporary prefix,
# makes a sieve file and sieves it once in a single process over the whole
# range, for the engines' results to be compared with.
#   source common.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-engine.XXXXXX")
cleanups=()
on_exit() {
  local status=$?
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "FAILED: files kept in $work" >&2; fi
  exit "$status"
}
trap on_exit EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The range every engine test sieves: long enough per part for a
# checkpoint and an interruption, short enough for CI.
n0=3 n1=1000 p0=3 p1=40000000 parts=4
# What each part runs with: a checkpoint every second, and the four-lane
# SSE2 path, whose parts take seconds where the default takes a tenth of one,
# so that a stop reliably finds them still sieving.
part_options="-c 1 --sse2"

make -C "$repo" --no-print-directory install BUILD="$build" PREFIX="$work/prefix" > "$work/install.log"
export PATH="$work/prefix/bin:$PATH"
recipes=$work/prefix/share/corvane/recipes
[ -f "$work/prefix/share/man/man1/corvane.1" ] || fail "manual page not installed"

mkdir "$work/single" "$work/run"
{
  echo 'ABC $a!+$b'
  for ((n = n0; n <= n1; n++)); do printf '%d -1\n%d +1\n' "$n" "$n"; done
} > "$work/run/sieve.txt"
cp "$work/run/sieve.txt" "$work/single/sieve.txt"
(cd "$work/single" && corvane -i sieve.txt -o single.txt -f factors.txt -p "$p0" -P "$p1" -t "$(nproc)" \
  > run.log 2>&1) || fail "single run: $(tail -3 "$work/single/run.log")"
grep -q "Sieve complete: $p0 <= p < $p1" "$work/single/run.log" || fail "single run incomplete"

# The terms named by factor lines, one per line, sorted.
factored_terms() {
  sed 's/^[0-9]* | //' "$@" | sort -u
}

# The final sieve and the set of factored terms of the engine's run must
# be those of the single run.
compare_with_single_run() {
  local final=$1
  cmp "$final" "$work/single/single.txt" || fail "final sieve differs from the single run"
  diff <(factored_terms "$work"/run/part-*/factors.txt) <(factored_terms "$work/single/factors.txt") \
    || fail "factored terms differ from the single run"
  corvane-verify -q "$work"/run/part-*/factors.txt > "$work/verify.log" || fail "$(cat "$work/verify.log")"
  echo "  final sieve: $(($(wc -l < "$final") - 1)) terms, $(factored_terms "$work/single/factors.txt" | wc -l) factored, as in the single run"
}

# Starts part K by hand, stops it with SIGTERM once it has written a
# checkpoint and its worker runs (the sieve's stop handler is in place by
# then), and checks that it is left resumable.
interrupt_part() {
  local k=$1
  (cd "$work/run" && exec corvane-split "$p0" "$p1" "$parts" --run "$k" -- $part_options > "interrupt-$k.log" 2>&1) &
  local pid=$! waited=0
  until [ -f "$work/run/part-$k/cvcheckpoint.txt" ] && grep -q "^Thread 0 starting" "$work/run/interrupt-$k.log"; do
    sleep 0.1
    waited=$((waited + 1))
    [ "$waited" -lt 3000 ] || fail "part $k wrote no checkpoint"
  done
  kill -TERM "$pid"
  wait "$pid" || fail "interrupted part $k ended with status $?"
  grep -q "Sieve incomplete" "$work/run/interrupt-$k.log" || fail "part $k was not interrupted: $(tail -3 "$work/run/interrupt-$k.log")"
  [ -f "$work/run/part-$k/cvcheckpoint.txt" ] && [ ! -f "$work/run/part-$k/done" ] || fail "part $k not left resumable"
}

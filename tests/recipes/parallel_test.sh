#!/bin/bash
# The GNU parallel recipe on local processes: one part interrupted by hand,
# then the recipe itself interrupted while its parts run, then run again to
# the end; the result must equal a single-process run over the whole range.
#   tests/recipes/parallel_test.sh BUILD_DIR
source "$(dirname "$0")/common.sh"
command -v parallel > /dev/null || fail "GNU parallel is not installed"
command -v setsid > /dev/null || fail "setsid is not installed"

echo "== GNU parallel recipe: $parts parts of $p0 <= p < $p1, $n0 <= n <= $n1"
interrupt_part 2
cd "$work/run"
recipe() {
  CORVANE_JOBS=$parts "$recipes/parallel/corvane-parallel.sh" "$p0" "$p1" "$parts" final.txt -- $part_options
}

# Interrupted as a terminal would: the whole process group gets SIGTERM.
export -f recipe
export recipes p0 p1 parts part_options
setsid bash -c recipe > interrupted.log 2>&1 &
group=$!
# Once parts 1, 3 and 4 have written checkpoints and every part's worker
# runs (each sieve's stop handler is in place by then).
for ((i = 0; ; i++)); do
  [ -f part-1/cvcheckpoint.txt ] && [ -f part-3/cvcheckpoint.txt ] && [ -f part-4/cvcheckpoint.txt ] &&
    [ "$(grep -c $'^part [0-9]*\tThread 0 starting' interrupted.log)" -ge "$parts" ] && break
  [ "$i" -lt 3000 ] || fail "the parts wrote no checkpoints: $(tail -5 interrupted.log)"
  sleep 0.1
done
kill -TERM -- "-$group"
if wait "$group"; then fail "the interrupted recipe reported success"; fi
[ ! -f final.txt ] || fail "the interrupted recipe wrote a result"
for k in 1 3 4; do
  [ -f "part-$k/cvcheckpoint.txt" ] && [ ! -f "part-$k/done" ] || fail "part $k not left resumable"
done

# Part 2, resumed by the interrupted recipe, may have finished before the
# stop; every part left without its done marker must resume.
unfinished=0
for ((k = 1; k <= parts; k++)); do [ -f "part-$k/done" ] || unfinished=$((unfinished + 1)); done
recipe > parallel.log 2>&1 || fail "recipe failed: $(tail -5 parallel.log)"
[ "$(grep -c 'Resuming from checkpoint' parallel.log)" -eq "$unfinished" ] || fail "not every unfinished part resumed"
# Each part's lines carry its number, and each part's own (its sieve's
# banner among them) comes with its own.
for ((k = 1; k <= parts; k++)); do
  grep -q $'^part '"$k"$'\tcorvane version ' parallel.log || fail "part $k's lines are not tagged: $(head -3 parallel.log)"
done
if grep -E '^(Thread|Sieve|Resuming) ' parallel.log; then fail "a part's line came without its tag"; fi
compare_with_single_run final.txt
cmp sieve.txt "$work/single/sieve.txt" || fail "the input sieve was changed"

# Run again: every part is complete, nothing is sieved, the result stands.
recipe > again.log 2>&1 || fail "second run failed"
[ "$(grep -c 'already complete' again.log)" -eq "$parts" ] || fail "complete parts were run again"
compare_with_single_run final.txt
echo "== GNU parallel recipe passed"

#!/bin/bash
# Sieves P0 <= p < P1 as COUNT Slurm array tasks and merges their factors
# into the sieve file when all have succeeded:
#
#   submit.sh P0 P1 COUNT [OUTPUT] [-- CORVANE_OPTIONS]
#
# Run it in the directory of the sieve file. CORVANE_SBATCH_OPTIONS adds
# options to both submissions (for example "--partition=long
# --cpus-per-task=8"). Prints the two job ids.
set -eu
if [ $# -lt 3 ]; then
  echo "usage: submit.sh P0 P1 COUNT [OUTPUT] [-- CORVANE_OPTIONS]" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
p0=$1 p1=$2 count=$3
shift 3
output=
if [ $# -gt 0 ] && [ "$1" != "--" ]; then output=$1; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
# The part count is checked here, before anything is queued.
"${CORVANE_SPLIT:-corvane-split}" "$p0" "$p1" "$count" --fields > /dev/null
read -r -a extra <<< "${CORVANE_SBATCH_OPTIONS:-}"
array=$(sbatch --parsable "${extra[@]}" --array="1-$count" "$here/corvane-array.sbatch" "$p0" "$p1" "$count" -- "$@")
array=${array%%;*}
merge=$(sbatch --parsable "${extra[@]}" --dependency="afterok:$array" "$here/corvane-merge.sbatch" \
  "$p0" "$p1" "$count" ${output:+"$output"})
echo "$array ${merge%%;*}"

#!/bin/bash
# After every array task of corvane-array.sbatch: checks that every part is
# complete, then applies the factor files of all parts to the sieve file
# (replacing it, or writing OUTPUT).
#
#   sbatch --dependency=afterok:ARRAY_JOB corvane-merge.sbatch P0 P1 COUNT [OUTPUT]
#
# Environment: CORVANE_SPLIT, CORVANE_APPLY, CORVANE_INPUT as for the array.
#SBATCH --job-name=corvane-merge
#SBATCH --output=corvane-merge-%j.out
set -eu
if [ $# -lt 3 ]; then
  echo "usage: sbatch corvane-merge.sbatch P0 P1 COUNT [OUTPUT]" >&2
  exit 1
fi
split=${CORVANE_SPLIT:-corvane-split}
input=${CORVANE_INPUT:-sieve.txt}
output=${4:-$input}
"$split" "$1" "$2" "$3" -i "$input" --status
mapfile -t factor_files < <("$split" "$1" "$2" "$3" -i "$input" --factor-files)
exec "${CORVANE_APPLY:-corvane-apply}" -q "$input" "${factor_files[@]}" -o "$output"

#!/bin/bash
# Sieves P0 <= p < P1 as COUNT parts with GNU parallel, then applies the
# factor files of all parts to the sieve file (replacing it, or writing
# OUTPUT):
#
#   corvane-parallel.sh P0 P1 COUNT [OUTPUT] [-- CORVANE_OPTIONS]
#
# Run it in the directory of the sieve file. Each part works in part-K and
# resumes from its checkpoint when the script is run again after an
# interruption; complete parts are not run again. Every line a part prints
# begins with "part K" and a tab.
#
# Environment: CORVANE_JOBS, parts at a time per machine (default: one per
# core; give the parts -t T in CORVANE_OPTIONS and set CORVANE_JOBS to cores
# / T); CORVANE_HOSTS, a comma-separated list of ssh logins (`:' is this
# machine) that see this directory under the same path and have the
# programs; CORVANE, CORVANE_SPLIT, CORVANE_APPLY name the programs;
# CORVANE_INPUT names the sieve file (default sieve.txt).
set -eu
if [ $# -lt 3 ]; then
  echo "usage: corvane-parallel.sh P0 P1 COUNT [OUTPUT] [-- CORVANE_OPTIONS]" >&2
  exit 1
fi
p0=$1 p1=$2 count=$3
shift 3
output=
if [ $# -gt 0 ] && [ "$1" != "--" ]; then output=$1; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
split=${CORVANE_SPLIT:-corvane-split}
input=${CORVANE_INPUT:-sieve.txt}
output=${output:-$input}
"$split" "$p0" "$p1" "$count" --fields > /dev/null
hosts=()
if [ -n "${CORVANE_HOSTS:-}" ]; then hosts=(--sshlogin "$CORVANE_HOSTS" --workdir "$PWD"); fi
status=0
# On an interrupt a part needs one TERM and the time to write its
# checkpoint; the default sequence repeats TERM and kills within 0.4 s.
# Each line of a part comes as it is printed, after "part K" and a tab.
seq 1 "$count" | parallel -q --line-buffer --tagstring 'part {}' --termseq TERM,600000,KILL,25 \
  --jobs "${CORVANE_JOBS:-100%}" "${hosts[@]}" \
  "$split" "$p0" "$p1" "$count" -i "$input" -c "${CORVANE:-corvane}" --run {} -- "$@" || status=$?
if ! "$split" "$p0" "$p1" "$count" -i "$input" --status; then
  echo "corvane-parallel.sh: not every part is complete (parallel exit status $status); run it again to resume" >&2
  exit 1
fi
mapfile -t factor_files < <("$split" "$p0" "$p1" "$count" -i "$input" --factor-files)
exec "${CORVANE_APPLY:-corvane-apply}" -q "$input" "${factor_files[@]}" -o "$output"

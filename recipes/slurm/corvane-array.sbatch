#!/bin/bash
# One sub-range of p per Slurm array task, each in its own directory part-K
# beside the sieve file (on a file system that every node sees). Submit from
# the directory of the sieve file:
#
#   sbatch --array=1-COUNT --cpus-per-task=T corvane-array.sbatch P0 P1 COUNT [-- CORVANE_OPTIONS]
#
# The task runs `corvane-split P0 P1 COUNT --run K' with K its array index and
# -t set to its CPUs. A task that is requeued (scontrol requeue, preemption,
# a node failure) or resubmitted resumes from part-K/cvcheckpoint.txt; a part
# that is complete is not run again. Then corvane-merge.sbatch (or submit.sh,
# which submits both) applies all factor files to the sieve.
#
# A task per GPU: sbatch ... --gres=gpu:1 corvane-array.sbatch P0 P1 COUNT -- --gpu
# (the device beside the task's threads; add -t 0 after --gpu for the device
# alone). Slurm places as many tasks on a node as it has GPUs free and sets
# CUDA_VISIBLE_DEVICES or ROCR_VISIBLE_DEVICES for each, so that the first
# GPU the task sees is its own; the task writes the devices it sees at the
# top of its output.
#
# Environment: CORVANE, CORVANE_SPLIT name the programs (default: from PATH);
# CORVANE_INPUT names the sieve file (default sieve.txt).
#SBATCH --job-name=corvane
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=corvane-%A_%a.out
set -eu
if [ $# -lt 3 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "usage: sbatch --array=1-COUNT corvane-array.sbatch P0 P1 COUNT [-- CORVANE_OPTIONS]" >&2
  exit 1
fi
p0=$1 p1=$2 count=$3
shift 3
if [ "${1:-}" = "--" ]; then shift; fi
for option in "$@"; do
  case $option in
    --gpu | --gpu=*) "${CORVANE:-corvane}" --list-devices || true; break ;;
  esac
done
exec "${CORVANE_SPLIT:-corvane-split}" "$p0" "$p1" "$count" --run "$SLURM_ARRAY_TASK_ID" \
  -i "${CORVANE_INPUT:-sieve.txt}" -c "${CORVANE:-corvane}" -- -t "${SLURM_CPUS_PER_TASK:-1}" "$@"

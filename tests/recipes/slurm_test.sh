#!/bin/bash
# The Slurm recipe on a one-node cluster started here (as root, from
# Debian's slurm-wlm and munge): all parts as one job array, one task
# requeued while it runs, then the merge job; the result must equal a
# single-process run over the whole range. Then the same with a GPU per
# task (the node has two stand-in GPUs for Slurm to hand out; PoCL runs the
# kernel). The daemons are stopped at the end.
#   tests/recipes/slurm_test.sh BUILD_DIR
source "$(dirname "$0")/common.sh"
for program in munged slurmctld slurmd sbatch scontrol squeue; do
  command -v "$program" > /dev/null || fail "$program is not installed"
done
[ "$(id -u)" -eq 0 ] || fail "the one-node cluster needs root"

# Ends the daemon of a pid file and waits until it has gone.
stop_daemon() {
  local pid i
  pid=$(cat "$1" 2> /dev/null) || return 0
  kill "$pid" 2> /dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2> /dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2> /dev/null || true
}

# --- the cluster: munge with the key the package made, then the daemons
cluster=$work/cluster
mkdir -p "$cluster/munge" "$cluster/state" "$cluster/spool"
chmod 755 "$work" "$cluster"
chown munge: "$cluster/munge"
runuser -u munge -- munged --socket="$cluster/munge/munge.socket" --pid-file="$cluster/munge/munged.pid" \
  --log-file="$cluster/munge/munged.log" --seed-file="$cluster/munge/munged.seed"
cleanups+=('stop_daemon "$cluster/munge/munged.pid"')

# Ports of its own, so that the cluster of another test run on this
# machine is neither reached nor in the way.
free_port() {
  local port
  for ((;;)); do
    port=$((20000 + RANDOM % 20000))
    [ "$port" != "${1:-}" ] && ! (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break
  done
  echo "$port"
}
ctld_port=$(free_port)
slurmd_port=$(free_port "$ctld_port")

# The job credential's lifetime, in seconds: long enough for a loaded
# node to take a job, short enough for a requeued job to start again soon.
cred_expire=20

host=$(hostname -s)
export SLURM_CONF=$cluster/slurm.conf
cat > "$SLURM_CONF" <<CONF
ClusterName=corvane-test
SlurmctldHost=$host
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$cluster/munge/munge.socket,cred_expire=$cred_expire
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/slurmctld.log
SlurmdLogFile=$cluster/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
SchedulerParameters=sched_interval=2
MpiDefault=none
ReturnToService=2
JobRequeue=1
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
GresTypes=gpu
NodeName=$host CPUs=$(nproc) Gres=gpu:2 State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
# Two stand-in GPUs: Slurm needs device files to hand out, and sets
# CUDA_VISIBLE_DEVICES for the job from their place in this list.
echo "NodeName=$host Name=gpu File=/dev/tty[1-2]" > "$cluster/gres.conf"
slurmctld -f "$SLURM_CONF"
cleanups+=('stop_daemon "$cluster/slurmctld.pid"')
slurmd -f "$SLURM_CONF"
cleanups+=('scancel --quiet --user=root 2> /dev/null; stop_daemon "$cluster/slurmd.pid"')
for ((i = 0; ; i++)); do
  state=$(scontrol show node "$host" 2> /dev/null | sed -n 's/.*State=\([A-Z+_]*\).*/\1/p')
  case $state in IDLE*) break ;; esac
  [ "$i" -lt 1500 ] || fail "node not idle: $state; $(tail -3 "$cluster/slurmctld.log")"
  sleep 0.2
done

# Waits until no job is left, at most $1 seconds.
wait_for_jobs() {
  local limit=$1 i
  for ((i = 0; i < limit * 5; i++)); do
    [ -z "$(squeue -h -o %i)" ] && return 0
    sleep 0.2
  done
  squeue >&2
  fail "jobs still queued after $limit seconds"
}

echo "== Slurm recipe: $parts array tasks over $p0 <= p < $p1, $n0 <= n <= $n1, node $host"
cd "$work/run"
jobs=$(CORVANE_SBATCH_OPTIONS="--cpus-per-task=1" "$recipes/slurm/submit.sh" "$p0" "$p1" "$parts" final.txt -- $part_options)
read -r array merge <<< "$jobs"
[ -n "$merge" ] || fail "submit.sh printed: $jobs"

# Requeue task 3 once its worker runs (its stop handler is in place by
# then) and it has written a checkpoint: it must resume from it. Slurm
# holds a requeued job back for the credential lifetime, which the
# configuration above makes short: a start within it would be refused by
# the node ("Job credential revoked"), which revokes the job's credentials
# at the requeue.
for ((i = 0; ; i++)); do
  [ -f part-3/cvcheckpoint.txt ] && grep -q "^Thread 0 starting" corvane-"${array}"_3.out 2> /dev/null &&
    [ "$(squeue -h -j "${array}_3" -o %T 2> /dev/null)" = RUNNING ] && break
  [ "$i" -lt 3000 ] || fail "task 3 never ran with a checkpoint"
  sleep 0.1
done
scontrol requeue "${array}_3"
wait_for_jobs 1200

grep -q "Resuming from checkpoint" corvane-"${array}"_3.out || fail "task 3 did not resume: $(cat corvane-"${array}"_3.out)"
grep -q "Sieve incomplete" corvane-"${array}"_3.out || fail "task 3 was not interrupted by the requeue"
for ((k = 1; k <= parts; k++)); do [ -f "part-$k/done" ] || fail "part $k not complete"; done
[ -f final.txt ] || fail "merge job wrote nothing: $(cat corvane-merge-"$merge".out 2>&1)"
compare_with_single_run final.txt
cmp sieve.txt "$work/single/sieve.txt" || fail "the input sieve was changed"

echo "== Slurm recipe, a GPU per task: $parts array tasks with --gres=gpu:1 -- --gpu -t 0"
mkdir "$work/run-gpu"
cp "$work/single/sieve.txt" "$work/run-gpu/sieve.txt"
cd "$work/run-gpu"
jobs=$(POCL_MAX_PTHREAD_COUNT=2 CORVANE_SBATCH_OPTIONS="--cpus-per-task=1 --gres=gpu:1" \
  "$recipes/slurm/submit.sh" "$p0" "$p1" "$parts" final.txt -- -c 1 --gpu -t 0)
read -r array merge <<< "$jobs"
[ -n "$merge" ] || fail "submit.sh printed: $jobs"
wait_for_jobs 1200
for ((k = 1; k <= parts; k++)); do
  out=corvane-"${array}_$k".out
  # Slurm gave the task a GPU of its own, and the task listed what it sees.
  grep -q "^CUDA_VISIBLE_DEVICES=[01]: only the GPUs it leaves visible are listed" "$out" ||
    fail "task $k was given no GPU: $(head -5 "$out")"
  grep -q "^Using OpenCL device " "$out" || fail "task $k did not use a device: $(tail -5 "$out")"
  [ -f "part-$k/done" ] || fail "GPU part $k not complete: $(tail -5 "$out")"
done
cmp final.txt "$work/single/single.txt" || fail "the GPU tasks' final sieve differs from the single run"
diff <(factored_terms part-*/factors.txt) <(factored_terms "$work/single/factors.txt") ||
  fail "the GPU tasks' factored terms differ from the single run"
echo "== Slurm recipe passed"

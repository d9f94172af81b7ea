#!/usr/bin/env bash
# The Windows system tests: the cross-built programs run under Wine, each
# case in a fresh directory, against the Linux build's programs where the
# two must agree byte for byte. Run through tests/windows/with_wine.sh:
#   tests/windows/with_wine.sh build-windows tests/windows/system_test.sh build-windows build
# Wine starts a process in a second or more, so the cases are few and each
# checks much.
set -uo pipefail
windows=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
export LC_ALL=C.UTF-8  # Wine reads the arguments' UTF-8 by the locale
win_corvane="$windows/corvane.exe" win_verify="$windows/tools/corvane-verify.exe"
console_stop="$windows/tests/windows/console_stop.exe"
lin_corvane="$linux/corvane" lin_verify="$linux/tools/corvane-verify"
for program in "$win_corvane" "$win_verify" "$console_stop" "$lin_corvane" "$lin_verify"; do
  [ -x "$program" ] || { echo "missing $program: build both first"; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-windows-XXXXXX")
unlocked=()
cleanup() {
  for directory in "${unlocked[@]}"; do chattr -i "$directory" 2>/dev/null; chmod 755 "$directory" 2>/dev/null; done
  rm -rf "$work"
}
[ -n "${KEEP:-}" ] || trap cleanup EXIT
failures=0
fail() { echo "  FAILED: $*"; failures=$((failures + 1)); }
# check DESCRIPTION COMMAND...: the command must succeed.
check() { local what=$1; shift; "$@" || fail "$what"; }
fresh() { rm -rf "$work/$1"; mkdir -p "$work/$1"; cd "$work/$1" || exit 2; }
# The terms that have a factor line, whatever p was found for them.
factored_terms() { cut -d' ' -f3 "$1" | sort; }
# Waits until file has at least bytes bytes, for a Linux run to be stopped.
wait_for_bytes() {
  for _ in $(seq 1 2000); do
    [ -f "$1" ] && [ "$(stat -c %s "$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

echo "== --help and --version"
fresh help
wine "$win_corvane" --help > win.txt 2> win.err; status=$?
"$lin_corvane" --help > lin.txt
check "--help exits with 0" [ $status -eq 0 ]
check "--help prints what Linux prints" cmp -s win.txt lin.txt
wine "$win_corvane" --version > win.txt; status=$?
"$lin_corvane" --version > lin.txt
check "--version exits with 0" [ $status -eq 0 ]
check "--version names the same version" [ "$(head -1 win.txt)" = "$(head -1 lin.txt)" ]

echo "== the README's main job, and one thread byte for byte"
main_job=(-x -n 3 -N 10000 -P 1e9 -t 8 -o sieve.txt -q)
fresh main-windows
wine "$win_corvane" "${main_job[@]}" 2> err.txt; status=$?
fresh main-linux
"$lin_corvane" "${main_job[@]}" 2> err.txt
cd "$work"
check "the main job exits with 0" [ $status -eq 0 ]
check "the main job's sieve file is Linux's, byte for byte" cmp -s main-windows/sieve.txt main-linux/sieve.txt
# With 8 threads the first factor found for a term varies from run to run;
# the terms that have one do not.
check "the main job's factored terms are Linux's" cmp -s <(factored_terms main-windows/cvfactors.txt) \
  <(factored_terms main-linux/cvfactors.txt)
verdict=$(cd main-windows && wine "$win_verify" -q cvfactors.txt 2>&1 | tr -d '\r')
check "corvane-verify.exe passes every factor: $verdict" grep -q "^13346 factors verified, 0 wrong, 0 composite" <<< "$verdict"
for job in "-x -n 3 -N 2000 -P 1e8" "-y -n 3 -N 20000 -P 1e8"; do
  fresh one-windows && wine "$win_corvane" $job -t 1 -o sieve.txt -q 2>/dev/null
  fresh one-linux && "$lin_corvane" $job -t 1 -o sieve.txt -q 2>/dev/null
  cd "$work"
  check "$job -t 1: the factors file is Linux's, byte for byte" cmp -s one-windows/cvfactors.txt one-linux/cvfactors.txt
  check "$job -t 1: the sieve file is Linux's, byte for byte" cmp -s one-windows/sieve.txt one-linux/sieve.txt
done

echo "== a run stopped by a console Ctrl-C resumes, on Windows and on Linux, and ends identical"
stop_job=(-x -n 3 -N 3000 -P 3e9 -t 4 -o sieve.txt -q)
fresh reference && "$lin_corvane" "${stop_job[@]}" 2>/dev/null
fresh stopped
wine "$console_stop" cvfactors.txt 62000 "$win_corvane" "${stop_job[@]}" 2> err.txt; status=$?
check "the stopped run exits with 0 (status $status)" [ $status -eq 0 ]
check "the stopped run says it is incomplete" grep -q "^Sieve incomplete: 3 <= p < " err.txt
cp -r "$work/stopped" "$work/stopped-copy"
wine "$win_corvane" "${stop_job[@]}" 2> resumed.txt
cd "$work/stopped-copy" && "$lin_corvane" "${stop_job[@]}" 2> resumed.txt
cd "$work"
for run in stopped stopped-copy; do
  check "$run resumes from the checkpoint" grep -q "^Resuming from checkpoint p=" $run/resumed.txt
  check "$run completes" grep -q "^Sieve complete: 3 <= p < 3000000000" $run/resumed.txt
  check "$run ends with the uninterrupted run's sieve file" cmp -s $run/sieve.txt reference/sieve.txt
  check "$run ends with the uninterrupted run's factored terms" cmp -s <(factored_terms $run/cvfactors.txt) \
    <(factored_terms reference/cvfactors.txt)
done
fresh linux-stopped
"$lin_corvane" "${stop_job[@]}" 2> err.txt &
pid=$!
# SIGTERM: a background job of a script starts with SIGINT ignored.
wait_for_bytes cvfactors.txt 62000 && kill -TERM $pid
wait $pid
check "the Linux run stops incomplete" grep -q "^Sieve incomplete: 3 <= p < " err.txt
wine "$win_corvane" "${stop_job[@]}" 2> resumed.txt
check "Windows resumes Linux's checkpoint" grep -q "^Resuming from checkpoint p=" resumed.txt
check "and completes it" grep -q "^Sieve complete: 3 <= p < 3000000000" resumed.txt
check "with the uninterrupted run's sieve file" cmp -s sieve.txt "$work/reference/sieve.txt"

echo "== the lock refuses a second run in the directory"
fresh lock
lock_job=(-x -n 3 -N 3000 -P 1e12 -t 2 -o sieve.txt -q)
wine "$console_stop" go 0 "$win_corvane" "${lock_job[@]}" 2> first.txt &
first=$!
for _ in $(seq 1 600); do [ -f cvcheckpoint.txt ] && break; sleep 0.05; done
wine "$win_corvane" "${lock_job[@]}" 2> second.txt; status=$?
touch go
wait $first; first_status=$?
check "the second run exits with 1" [ $status -eq 1 ]
check "and says why" grep -q "^Another run is using cvcheckpoint.txt in this directory (it holds \`cvcheckpoint.txt.lock'); not started" second.txt
check "the first run stops cleanly (status $first_status)" grep -q "^Sieve incomplete: " first.txt
check "and removes its lock" [ ! -e cvcheckpoint.txt.lock ]

echo "== one file under two names: Windows's names ignore case and take backslashes"
fresh same
wine "$win_corvane" -x -n 3 -N 100 -P 1e6 -o CVFACTORS.TXT 2> absent.txt; status=$?
check "a name that differs in case only is refused before the file exists (status $status)" \
  grep -qx "Output file \`CVFACTORS.TXT' and factors file \`cvfactors.txt' are the same file; not started" absent.txt
touch cvfactors.txt
wine "$win_corvane" -x -n 3 -N 100 -P 1e6 -o '.\Cvfactors.txt' 2> present.txt
check "and once it does, by its volume and file index" \
  grep -qx "Output file \`.\\\\Cvfactors.txt' and factors file \`cvfactors.txt' are the same file; not started" present.txt
check "having written nothing" [ ! -s cvfactors.txt ] && [ "$(ls)" = "$(printf 'absent.txt\ncvfactors.txt\npresent.txt')" ]

echo "== a read-only output folder is refused before anything is written"
fresh readonly
mkdir ro
chmod 555 ro
unlocked+=("$work/readonly/ro")
# Root writes anywhere unless the folder is made immutable.
[ "$(id -u)" = 0 ] && chattr +i ro 2>/dev/null
if touch ro/probe 2>/dev/null; then
  rm -f ro/probe
  echo "  skipped: no way to make a folder read-only here"
else
  wine "$win_corvane" -x -n 3 -N 100 -P 1e6 -o ro/out.txt 2> win.txt; status=$?
  "$lin_corvane" -x -n 3 -N 100 -P 1e6 -o ro/out.txt 2> lin.txt
  check "the run exits with 1" [ $status -eq 1 ]
  # Linux words the immutable folder's refusal as EPERM, a read-only one
  # as EACCES, which is what Windows says of both.
  check "with Linux's message: $(head -1 win.txt)" [ "$(cat win.txt)" = "Cannot write output file \`ro/out.txt': Permission denied" ]
  check "as Linux refuses it: $(head -1 lin.txt)" grep -q "^Cannot write output file \`ro/out.txt': " lin.txt
  check "having written nothing there" [ -z "$(ls -A ro)" ]
fi

echo "== OpenCL loaded at run time: Wine's OpenCL.dll (the host's platforms), or none"
fresh gpu
gpu_job=(-x -n 3 -N 100 -P 1e6 -o sieve.txt -q)
WINEDLLOVERRIDES="opencl=" wine "$win_corvane" "${gpu_job[@]}" --gpu 2> none.txt; status=$?
check "without OpenCL.dll --gpu exits with 1" [ $status -eq 1 ]
check "and says so" grep -qx "No OpenCL platform found" none.txt
# The devices corvane.exe finds through Wine's OpenCL.dll are Linux's. (A
# --gpu run on PoCL through Wine works, but PoCL under Wine fails an
# assertion of its own now and then, so the set runs none.)
wine "$win_corvane" --list-devices > win.txt 2>&1; status=$?
"$lin_corvane" --list-devices > lin.txt 2>&1; linux_status=$?
check "--list-devices exits as on Linux (status $status)" [ $status -eq $linux_status ]
check "and lists Linux's platforms and devices: $(grep -c Device win.txt) device(s)" cmp -s win.txt lin.txt

echo "== names with spaces and letters beyond ASCII"
name_jobs=("-x -n 3 -N 500 -P 1e7 -t 1" "-p 1e7 -P 2e7 -t 1")
for system in windows linux; do
  fresh "names-$system/dir with spaces ü"
  run() { if [ $system = windows ]; then wine "$win_corvane" "$@"; else "$lin_corvane" "$@"; fi; }
  run ${name_jobs[0]} -o "sieve 素数 ä.txt" -f "factors ö.txt" -q 2>/dev/null
  run -i "sieve 素数 ä.txt" ${name_jobs[1]} -o "next ü.txt" -f "factors ö.txt" -q 2> err.txt
done
windows_dir="$work/names-windows/dir with spaces ü" linux_dir="$work/names-linux/dir with spaces ü"
check "the files carry their names" [ -f "$windows_dir/sieve 素数 ä.txt" ] && [ -f "$windows_dir/next ü.txt" ]
for file in "sieve 素数 ä.txt" "next ü.txt" "factors ö.txt"; do
  check "$file is Linux's, byte for byte" cmp -s "$windows_dir/$file" "$linux_dir/$file"
done
check "the second run names its input in its messages" grep -q "^Read [0-9]* terms from input file \`sieve 素数 ä.txt'" \
  "$windows_dir/err.txt"

if [ $failures -ne 0 ]; then
  echo "$failures Windows system check(s) failed"
  exit 1
fi
echo "all Windows system checks passed"

#!/usr/bin/env bash
# The device kernel's cost a lane-step on two GPUs that are not here (gfx1030,
# RDNA2; gfx1100, RDNA3), by llvm-mca's throughput model, at the group sizes
# the host picks for three walks, beside the probe's plain chain
# (../shared/oclprobe) by the same model:
#
#   bash bench/gpu_cost.sh [BUILD]     (BUILD: the build folder, default build)
#
# Each loop of the kernel (groups of k = 1..4, direct or by differences) is
# compiled alone (-D ONLY_LOOP=L) and costed by ../shared/oclprobe/gpucost.sh
# (clang-19 for amdgcn with -nogpulib, so mul_hi is built from 32-bit
# halves; cycles one pass of the loop costs a wave). bench_gpu --plan gives
# the groups each walk takes per loop, for p from 10^12; the walk's cost a
# lane-step is the sum of groups times their loop's cycles over its steps
# (the lane's set-up and each segment's few products are left out, as the
# probe's set-up is). Prints one table and one line per target and walk:
#
#   gpu-cost TARGET WALK kernel C probe P ratio R
#
# C and P in cycles a lane-step, R = P / C. A model, not a measurement:
# label its figures as estimates. Needs Debian's clang-19 and llvm-19 (the
# build and the tests do not).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
gpucost=$here/../shared/oclprobe/gpucost.sh
[ -r "$gpucost" ] || gpucost=$here/../../shared/oclprobe/gpucost.sh
kernel=$here/search/kernels/opencl_screen.cl
plan_tool=$build/bench/bench_gpu
[ -x "$plan_tool" ] || { echo "no $plan_tool: build first (make build)" >&2; exit 1; }
targets=(gfx1030 gfx1100)
loops=(1 2 3 4 11 12 13 14)
walks=("factorial-1e4 factorial 1e4" "factorial-1e6 factorial 1e6" "primorial-1e7 primorial 1e7")
p_from=1e12

# The cycles a pass from gpucost.sh's line.
cycles_of() { awk '{ for (i = 1; i < NF; i++) if ($(i + 1) == "cycles") print $i }'; }

declare -A cost probe
for target in "${targets[@]}"; do
  probe[$target]=$(bash "$gpucost" "$target" | cycles_of)
  for loop in "${loops[@]}"; do
    cost[$target.$loop]=$(bash "$gpucost" -D ONLY_LOOP="$loop" "$kernel" "$target" | cycles_of)
  done
done

loop_name() { if [ "$1" -gt 10 ]; then echo "$(($1 - 10)) by differences"; else echo "$1 direct"; fi; }

echo "Cycles a pass of each group loop (llvm-mca model, an estimate):"
printf '  %-18s' "group of k"
for target in "${targets[@]}"; do printf ' %9s' "$target"; done
echo
for loop in "${loops[@]}"; do
  printf '  %-18s' "$(loop_name "$loop")"
  for target in "${targets[@]}"; do printf ' %9s' "${cost[$target.$loop]}"; done
  echo
done
printf '  %-18s' "probe (one step)"
for target in "${targets[@]}"; do printf ' %9s' "${probe[$target]}"; done
echo
echo

lines=()
printf '%-8s %-14s %-44s %9s %7s %6s\n' target walk "groups the host picks (p from 10^12)" kernel probe ratio
for target in "${targets[@]}"; do
  for entry in "${walks[@]}"; do
    read -r name kind nmax <<<"$entry"
    plan=$("$plan_tool" --plan "$kind" "$nmax" "$p_from")
    costs=""
    for loop in "${loops[@]}"; do costs+="$loop=${cost[$target.$loop]} "; done
    read -r kernel_cost groups <<<"$(awk -v costs="$costs" '
      BEGIN { n = split(costs, pairs, " "); for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); c[kv[1]] = kv[2] } }
      $1 == "loop" {
        cycles += $4 * c[$2]; steps += $6
        k = $2 > 10 ? $2 - 10 : $2
        text = text sprintf("%s%d%s x%d", text == "" ? "" : ", ", k, $2 > 10 ? "d" : "", $4)
      }
      END { gsub(/ /, "_", text); printf "%.1f %s\n", cycles / steps, text }' <<<"$plan")"
    ratio=$(awk -v c="$kernel_cost" -v p="${probe[$target]}" 'BEGIN { printf "%.2f", p / c }')
    printf '%-8s %-14s %-44s %9s %7s %6s\n' "$target" "$name" "${groups//_/ }" "$kernel_cost" "${probe[$target]}" "$ratio"
    lines+=("gpu-cost $target $name kernel $kernel_cost probe ${probe[$target]} ratio $ratio")
  done
done
echo "(groups: k x count; d: by differences. Cycles a lane-step, llvm-mca model: estimates, not measurements.)"
echo
printf '%s\n' "${lines[@]}"

#!/usr/bin/env bash
# Instructions per lane-step of the device kernel's inner loop on two GPU
# targets, next to the same count for the probe's kernel (../shared/oclprobe),
# from clang's assembly: amdgcn (gfx1030, RDNA2) and nvptx64 (PTX, the virtual
# ISA that the driver turns into machine code). Neither target's device
# library is linked (-nogpulib), so mul_hi comes from the prelude below,
# built from 32-bit halves as those GPUs multiply anyway. Loops are not
# unrolled, so one pass of the loop is one group (the kernel) or one step
# (the probe).
#
#   bash bench/gpu_instruction_count.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
probe=$here/../shared/oclprobe/oclprobe.cpp
[ -r "$probe" ] || probe=$here/../../shared/oclprobe/oclprobe.cpp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/prelude.cl" <<'CL'
inline ulong corvane_mul_hi(ulong a, ulong b) {
  ulong a0 = (uint)a, a1 = a >> 32, b0 = (uint)b, b1 = b >> 32;
  ulong p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  ulong middle = (p00 >> 32) + (uint)p01 + (uint)p10;
  return p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}
#define mul_hi(a, b) corvane_mul_hi(a, b)
CL
cat "$work/prelude.cl" "$here/search/kernels/opencl_screen.cl" > "$work/screen.cl"
# The probe's kernel is the raw string between R"CLC( and )CLC".
{ cat "$work/prelude.cl"; sed -n '/R"CLC(/,/)CLC"/p' "$probe" | sed '1d;$d'; } > "$work/probe.cl"

# Instructions in the largest loop of an assembly file: a label and a later
# branch back to it; lines that are neither labels, directives nor comments.
largest_loop() {
  awk '
    { line[NR] = $0 }
    /^[$.A-Za-z_][$.A-Za-z_0-9]*:/ { name = $1; sub(":", "", name); at[name] = NR }
    END {
      best = 0
      for (i = 1; i <= NR; i++) {
        text = line[i]
        for (name in at) {
          if (at[name] < i && index(text, name) && text ~ /(bra|branch)/) {
            count = 0
            for (j = at[name] + 1; j <= i; j++) {
              t = line[j]
              sub(/^[ \t]+/, "", t)
              if (t == "" || t ~ /^[.;\/{}]/ || t ~ /^[$.A-Za-z_][$.A-Za-z_0-9]*:/) continue
              count++
            }
            if (count > best) best = count
          }
        }
      }
      print best
    }' "$1"
}

printf '%-22s %16s %16s %12s %12s\n' target "kernel / group" "probe / step" "k=4 ratio" "k=3 ratio"
for target in "amdgcn-amd-amdhsa -mcpu=gfx1030" "nvptx64-nvidia-cuda"; do
  name=${target%% *}
  for kernel in screen probe; do
    # shellcheck disable=SC2086
    clang -x cl -cl-std=CL1.2 -Xclang -finclude-default-header -target $target -nogpulib -O3 -fno-unroll-loops \
      -S -o "$work/$kernel.$name.s" "$work/$kernel.cl"
  done
  ours=$(largest_loop "$work/screen.$name.s")
  theirs=$(largest_loop "$work/probe.$name.s")
  # A group of k steps: the probe's count over ours per step.
  awk -v t="${name%%-*}" -v o="$ours" -v p="$theirs" 'BEGIN {
    printf "%-22s %16d %16d %12.2f %12.2f\n", t, o, p, p * 4 / o, p * 3 / o
    printf "%-22s %16.1f per lane-step at k=4, %.1f at k=3\n", "", o / 4, o / 3
  }'
done

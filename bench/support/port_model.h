// The port model of the wide kernels: the cycles a lane-step takes at the
// port limit of a walk's own group sizes, for the benchmarks to print the
// fraction of it that a measured rate reaches.
#pragma once
#include <cstdint>
#include <vector>

// The wide forms: AVX2, AVX-512 with vpmullq, AVX-512 with IFMA (whose
// batches from 2^51 on are the vpmullq form's).
enum class wide { avx2, avx512, ifma };
constexpr int wide_form_count = 3;
const char* form_name(wide form);
// The lanes of one call of the form.
uint32_t form_width(wide form);
// The probe's chains a form is set against, as its --only takes them: the
// two-step chains of the same instructions (AVX2: 5f and 4f, ymm; AVX-512:
// 4zf, vpmullq, exact below 2^62 as the form is; IFMA: 6zf, exact below
// 2^51, which the probe measures for p < 2^50 only). The IFMA form's
// targets are set against 4zf, the chain of every p.
const char* probe_chains(wide form);

// Port-limit cycles per lane-step of a default walk over the multipliers
// (ascending) for a batch whose moduli lie in [smallest, largest], on the
// form's integer path when integer (AVX2; the AVX-512 forms have one path).
double port_cycles_per_lane_step(wide form, const std::vector<uint32_t>& multipliers, uint64_t smallest,
                                 uint64_t largest, bool integer);

#include "support/port_model.h"

#include <algorithm>

#include "search/kernels/kernel_avx2_internal.h"

const char* form_name(wide form) {
  return form == wide::ifma ? "ifma" : form == wide::avx512 ? "avx512" : "avx2";
}
uint32_t form_width(wide form) { return form == wide::avx2 ? avx2_kernel_width : avx512_kernel_width; }
const char* probe_chains(wide form) {
  return form == wide::ifma ? "6zf" : form == wide::avx512 ? "4zf" : "5f,4f";
}

// Cycles per lane of one multiplication, from the port counts the probe
// measures (four vector pipes, two of which multiply): the AVX2 fma step is
// 8 vector ops, 4 of them multiplies, 2 cycles a vector of 4 lanes; its
// integer step is all vector ops, 26 of them fused, 22 for one multiplier
// below 2^31, 25 for a larger one, on 4 pipes. The AVX-512 step is 8 ops a
// vector of 8 lanes: 4 multiplies (a double product, a fused multiply-add,
// two 64-bit integer products) on the two pipes that multiply, a conversion
// and the filter's vrangepd on the two that add, an integer add and
// subtract on any; a wide pair adds a product, two conversions, an integer
// product and a subtract (13 ops, 6 multiplies, 4 on the adding pipes). The
// probe's zmm port tests on this machine (AMD family 26) show that split:
// vpmullq and vmulpd share two pipes, vcvtqq2pd, vrangepd and vaddpd the
// other two, vpternlogq takes all four. So max(8 / 4, 4 / 2, 2 / 2) = 2
// cycles a vector, max(13 / 4, 6 / 2, 4 / 2) = 3.25 for a wide pair.
// The IFMA step is 7 ops: vsubpd and vrangepd on the adding pipes; vmulpd,
// a fused multiply-add and two vpmadd52luq on the multiplying ones;
// vpternlogq on any. The same tests put vpmadd52luq on the pipes of vmulpd
// (2.0 a cycle alone and beside vmulpd, 4.0 beside vaddpd), so it saves an
// op but no multiply: max(7 / 4, 4 / 2, 2 / 2) = 2 cycles a vector, and a
// wide pair (vmulpd, vcvtpd2qq, vpmullq, vpsubq, vcvtqq2pd, vpsllq more)
// max(13 / 4, 6 / 2, 5 / 2) = 3.25, as the vpmullq step. Its batches from
// 2^51 on take that step itself.
namespace {

double port_cycles_per_lane(wide form, bool integer, uint32_t k, uint64_t product) {
  if (form != wide::avx2) return (product > avx2_fused_product_limit ? 3.25 : 2.0) / 8;
  if (!integer) return 2.0 / 4;
  const double ops = k > 1 ? 26 : product < (uint64_t{1} << 31) ? 22 : 25;
  return ops / 4 / 4;
}

}  // namespace

double port_cycles_per_lane_step(wide form, const std::vector<uint32_t>& multipliers, uint64_t smallest,
                                 uint64_t largest, bool integer) {
  double cycles = 0;
  for (size_t at = 0; at < multipliers.size();) {
    uint64_t next[avx2_max_fused_steps];
    const uint32_t available = uint32_t(std::min<size_t>(avx2_max_fused_steps, multipliers.size() - at));
    for (uint32_t i = 0; i < available; ++i) next[i] = multipliers[at + i];
    const uint32_t k = avx2_fused_group_size(next, available, smallest, 0, largest);
    uint64_t product = 1;
    for (uint32_t i = 0; i < k; ++i) product *= next[i];
    cycles += port_cycles_per_lane(form, integer, k, product);
    at += k;
  }
  return cycles / double(multipliers.size());
}


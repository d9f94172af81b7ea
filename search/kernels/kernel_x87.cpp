// The non-SSE2 forms: x87 quotient estimates, residues in general-purpose
// 64-bit integer arithmetic, lanes updated and tested one after the other.
#include "search/kernels/kernel_x87.h"
#include "search/kernels/kernels.h"
#include "search/kernels/x87_estimate.h"

namespace {

// Replaces the four residues by residue * multiplier mod p; returns 1 as
// soon as a lane reaches 1 or p - 1 (the later lanes of the step are then
// left behind, which the caller never looks at).
//
// Bound: the three roundings toward zero (R * m, 1/p, their product) each
// shrink a positive value by a factor in (1 - 2^-63, 1], so the estimate e
// of Q = R * m / p satisfies Q (1 - 3 * 2^-63) < e <= Q. With R < p < 2^62
// and m < 2^32, Q < 2^32, hence Q - 1 < e <= Q and qhat = trunc(e) is
// floor(Q) or floor(Q) - 1. The exact remainder R * m - qhat * p then lies
// in [0, 2p) with 2p < 2^63, so its low 64 bits are the value itself, and
// one subtraction of p, kept when the signed difference is not negative,
// leaves R * m mod p.
int multiply_step(const x87_session* session, uint64_t* residues, const uint64_t* primes,
                  uint32_t multiplier) {
  alignas(16) uint64_t quotients[4];
  x87_estimate_quotients(session, residues, multiplier, quotients);
  for (int lane = 0; lane < 4; ++lane) {
    const uint64_t p = primes[lane];
    uint64_t r = residues[lane] * multiplier - quotients[lane] * p;
    const uint64_t reduced = r - p;
    if (static_cast<int64_t>(reduced) >= 0) r = reduced;
    residues[lane] = r;
    if (r == 1 || r == p - 1) return 1;
  }
  return 0;
}

}  // namespace

uint32_t factorial_kernel_x87(uint32_t start, uint32_t end, const uint64_t* start_residues,
                              const uint64_t* primes) {
  x87_session session;
  x87_session_begin(&session, primes);
  alignas(16) uint64_t residues[4] = {start_residues[0], start_residues[1], start_residues[2],
                                      start_residues[3]};
  uint32_t hit = 0;
  uint32_t n = start;
  do {
    ++n;
    if (multiply_step(&session, residues, primes, n)) {
      hit = n;
      break;
    }
  } while (n < end);
  x87_session_end(&session);
  return hit;
}

uint32_t primorial_kernel_x87(const uint32_t* table_position, const uint64_t* primes, uint32_t end) {
  x87_session session;
  x87_session_begin(&session, primes);
  alignas(16) uint64_t residues[4] = {2, 2, 2, 2};
  uint32_t hit = 0;
  // The table's all-ones sentinel is above every end, so the walk stops.
  for (uint32_t q = *table_position; q <= end; q = *++table_position) {
    if (multiply_step(&session, residues, primes, q)) {
      hit = q;
      break;
    }
  }
  x87_session_end(&session);
  return hit;
}

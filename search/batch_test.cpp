#include "search/batch_test.h"

#include <bit>

#include "search/search_settings.h"
#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernels.h"
#include "search/terms.h"

// The estimate k = trunc(fl(fl(r * m) * c)) with c = fl(1 / fl(p)) comes from
// five double roundings (r itself may need 62 bits), each of relative error
// at most 2^-53, so it differs from y = r * m / p by a relative 6 * 2^-53 <
// 2^-50 at most. y < m < 2^31, so the absolute error is below 2^-19 and k is
// floor(y) - 1, floor(y) or floor(y) + 1. The true r * m - k * p therefore
// lies in [-p, 2p), within +-2^63 as p < 2^62: the wrapped 64-bit difference
// read as signed is exact, and one correction by p lands in [0, p).
uint64_t mul_mod_step(uint64_t residue, uint32_t multiplier, uint64_t p, double reciprocal) {
  uint64_t product_low = residue * multiplier;
  double estimate = double(int64_t(residue)) * double(multiplier) * reciprocal;
  uint64_t quotient = uint64_t(int64_t(estimate));
  int64_t difference = int64_t(product_low - quotient * p);
  if (difference < 0) return uint64_t(difference) + p;
  if (uint64_t(difference) >= p) return uint64_t(difference) - p;
  return uint64_t(difference);
}

namespace {

struct lanes {
  alignas(16) uint64_t residues[4];
  double reciprocals[4];
};

void set_reciprocals(lanes* state, const prime_batch* batch) {
  for (int i = 0; i < 4; i++) state->reciprocals[i] = 1.0 / double(int64_t(batch->p[i]));
}

void step_lanes(lanes* state, const prime_batch* batch, uint32_t multiplier) {
  for (int i = 0; i < 4; i++)
    state->residues[i] = mul_mod_step(state->residues[i], multiplier, batch->p[i], state->reciprocals[i]);
}

// Residue 1: p divides the term with sign -1; p - 1: the term with sign +1.
void report_residue(search_state_record* search, uint64_t residue, uint64_t p, uint32_t term_index) {
  if (residue == 1) report_factor(search, term_index, -1, p);
  if (residue == p - 1) report_factor(search, term_index, +1, p);
}

void report_lanes(search_state_record* search, const lanes* state, const prime_batch* batch, uint32_t term_index) {
  for (int i = 0; i < 4; i++) report_residue(search, state->residues[i], batch->p[i], term_index);
}

void test_factorial(search_state_record* search, const prime_batch* batch) {
  const uint32_t nmin = search->settings.nmin, nmax = search->settings.nmax;
  lanes state = {{2, 2, 2, 2}, {}};
  if (factorial_kernel(2, nmax, state.residues, batch->p) == 0) return;
  set_reciprocals(&state, batch);
  // nmax < 2^31, so m cannot wrap.
  for (uint32_t m = 3; m <= nmax; m++) {
    step_lanes(&state, batch, m);
    if (m >= nmin) report_lanes(search, &state, batch, m);
  }
}

void test_primorial(search_state_record* search, const prime_batch* batch) {
  const uint32_t* primes = search->small_primes;
  if (primorial_kernel(primes, batch->p, search->settings.nmax) == 0) return;
  lanes state = {{2, 2, 2, 2}, {}};
  set_reciprocals(&state, batch);
  const uint32_t first = search->first_prime_index, end = search->end_prime_index;
  for (uint32_t x = 0; x < end; x++) {
    step_lanes(&state, batch, primes[x]);
    if (x >= first) report_lanes(search, &state, batch, x);
  }
}

// One lane of a wide batch, from 2 over the whole range. A residue of 0
// (p not above the multiplier) stays 0 and can report nothing more.
void recompute_factorial_lane(search_state_record* search, uint64_t p) {
  const uint32_t nmin = search->settings.nmin, nmax = search->settings.nmax;
  const double reciprocal = 1.0 / double(int64_t(p));
  uint64_t residue = 2;
  for (uint32_t m = 3; m <= nmax && residue != 0; m++) {
    residue = mul_mod_step(residue, m, p, reciprocal);
    if (m >= nmin) report_residue(search, residue, p, m);
  }
}

void recompute_primorial_lane(search_state_record* search, uint64_t p) {
  const double reciprocal = 1.0 / double(int64_t(p));
  const uint32_t* primes = search->small_primes;
  const uint32_t first = search->first_prime_index, end = search->end_prime_index;
  uint64_t residue = 2;
  for (uint32_t x = 0; x < end && residue != 0; x++) {
    residue = mul_mod_step(residue, primes[x], p, reciprocal);
    if (x >= first) report_residue(search, residue, p, x);
  }
}

}  // namespace

void search_thread_start(search_state_record*, int) {}
void search_thread_end(search_state_record*, int) {}

void search_test_batch(search_state_record* search, int, const prime_batch* batch) {
  if (search->settings.mode == mode_primorial)
    test_primorial(search, batch);
  else
    test_factorial(search, batch);
}

void search_flush_batch(search_state_record* search, int thread_index, const prime_batch* batch, unsigned count) {
  if (count == 0) return;
  if (count > 4) count = 4;
  prime_batch full;
  for (unsigned i = 0; i < 4; i++) full.p[i] = batch->p[i < count ? i : count - 1];
  search_test_batch(search, thread_index, &full);
}

void search_test_wide_batch(search_state_record* search, int, const uint64_t* primes, uint32_t count) {
  if (count == 0) return;
  const bool primorial = search->settings.mode == mode_primorial;
  uint64_t hit_lanes = 0;
  if (primorial)
    wide_primorial_kernel(search->small_primes, primes, count, search->settings.nmax, &hit_lanes);
  else
    wide_factorial_kernel(2, search->settings.nmax, primes, count, &hit_lanes);
  // Only lanes the caller filled may be read back.
  if (count < 64) hit_lanes &= (uint64_t{1} << count) - 1;
  while (hit_lanes) {
    const uint64_t p = primes[std::countr_zero(hit_lanes)];
    hit_lanes &= hit_lanes - 1;
    if (primorial)
      recompute_primorial_lane(search, p);
    else
      recompute_factorial_lane(search, p);
  }
}

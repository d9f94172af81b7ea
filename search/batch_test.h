// Tests batches of candidate primes against every live term and reports
// each factor found.
#pragma once
#include <cstdint>

#include "search/search_state.h"

// Four candidates, 16-byte aligned.
struct alignas(16) prime_batch {
  uint64_t p[4];
};

void search_thread_start(search_state_record* search, int thread_index);
void search_test_batch(search_state_record* search, int thread_index, const prime_batch* batch);
// Tests the first count (0..3) candidates of batch; nothing for 0.
void search_flush_batch(search_state_record* search, int thread_index, const prime_batch* batch, unsigned count);
// Tests primes[0 .. count-1] (count 0 .. kernel_batch_width; nothing for 0)
// with the chosen wide form, and recomputes exactly only the lanes that hit,
// one at a time in lane order.
void search_test_wide_batch(search_state_record* search, int thread_index, const uint64_t* primes, uint32_t count);
void search_thread_end(search_state_record* search, int thread_index);
// Removes the term (term_index, sign) when still live, after appending its
// factor line whole to the factors file, and prints the line, all under
// factor_lock. term_index is n in factorial mode and the small_primes index
// of n in primorial mode. When the line cannot be written, the term stays,
// the reason is printed and factors_file_failed is set; from then on no
// term is removed.
void report_factor(search_state_record* search, uint32_t term_index, int sign, uint64_t p);

// residue * multiplier mod p, exactly, for residue < p < 2^62 and
// multiplier < 2^31; reciprocal is 1.0 / p.
uint64_t mul_mod_step(uint64_t residue, uint32_t multiplier, uint64_t p, double reciprocal);

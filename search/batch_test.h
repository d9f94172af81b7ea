// Tests batches of candidate primes against every live term and reports
// each factor found.
#pragma once
#include <cstdint>

#include "search/search_state.h"

void search_thread_start(search_state* search, int thread_index);
// Tests primes[0 .. count-1] (count 0 .. the chosen form's width; nothing
// for 0) against every live term: the chosen kernel form screens those
// above search_walk_floor, each batch only up to n = its largest p - 1, and
// only the lanes it flags are recomputed exactly over the whole range, four
// at a time in lane order; the factors of such a group are reported in
// ascending n, in lane order within one n. A candidate equal to a term
// (a prime term, below 2^62) is not a factor of it: it stays.
void search_test_batch(search_state* search, int thread_index, const uint64_t* primes, uint32_t count);
// Recomputes primes[0 .. count-1] exactly over the whole range, four at a
// time in the order given, as the lanes a screen flagged, and reports every
// factor; for screens that flag lanes of their own batches (the device).
void search_recompute_lanes(search_state* search, const uint64_t* primes, uint32_t count);
void search_thread_end(search_state* search, int thread_index);

// No candidate at or below this divides any term: it need not be screened
// (but counts as tested all the same).
uint64_t search_walk_floor(const search_state* search);

// Whether p is the term (term_index, sign) itself: a prime term below
// 2^62, which no line may name as its own factor.
bool candidate_is_the_term(const search_state* search, uint32_t term_index, int sign, uint64_t p);

// residue * multiplier mod p, exactly, for residue < p < 2^62 and
// multiplier < 2^31; reciprocal is 1.0 / p.
uint64_t mul_mod_step(uint64_t residue, uint32_t multiplier, uint64_t p, double reciprocal);

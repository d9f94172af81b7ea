// Where the workers' candidates come from: the block sieve's pool or the
// ranges whose primes the workers generate, with the run's position and
// its count and sum of candidates.
#pragma once
#include <cstdint>

#include "driver/run_state.h"

// Width limits of the ranges, in numbers. The widths themselves follow
// the generator's restart cost and the measured speed; the floor stays
// low, because with a long range of n a worker tests only some 10^5
// numbers a second, and a wide floor would leave a short span (or its
// end) to a single worker while the others wait.
inline constexpr uint64_t range_min_width = uint64_t{1} << 16;
inline constexpr uint64_t range_max_width = uint64_t{1} << 40;
// The least a worker claims of its range at a time: a lock a claim, and a
// claim of this many numbers is some hundreds of primes at the least.
inline constexpr uint64_t range_claim_width = uint64_t{1} << 14;

// Creates the source for the odd candidates from start to pmax, from the
// completed settings: sieve_ranges when the block sieve with qmax would
// give exactly the primes, else sieve_pool. The prime table must cover qmax
// for the block sieve (prime_table_size_needed).
void candidate_source_create(run_state* run, uint64_t start);
// Frees the block pool. The ranges' ledger needs no freeing and stays
// readable (position, run_totals) until the next candidate_source_create.
void candidate_source_destroy(run_state* run);
// True when the completed settings make the block sieve the source (qmax
// below the square root of pmax); -B, -C and --blocks act only then.
bool block_sieve_used(const run_settings* settings);
// The limit the prime table must reach for the candidate source.
uint32_t prime_table_size_needed(const run_settings* settings);

// The lowest p not yet taken by a worker: every candidate below it has been
// taken (and tested, while the workers wait at a checkpoint or have ended).
uint64_t candidate_position(run_state* run);

// tally_base plus the tallies of workers 0 .. threads - 1, plus, with
// sieve_ranges, the count and sum below its position (its workers keep their
// tallies in its ledger and publish none of their own).
candidate_tally run_totals(run_state* run);

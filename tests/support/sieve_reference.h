// Slow, obviously correct references for the prime source's tests.
#pragma once
#include <cstdint>
#include <vector>

// Odd primes below limit, by a plain sieve of Eratosthenes over all numbers.
std::vector<uint32_t> small_odd_primes(uint32_t limit);

// Trial division by the odd primes of small_primes (ascending) that are at
// most bound: true when none of them other than n itself divides odd n.
bool survives_bound(uint64_t n, uint32_t bound, const std::vector<uint32_t>& small_primes);

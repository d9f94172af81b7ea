// Slow, obviously correct references for the prime source's tests.
#pragma once
#include <cstdint>
#include <vector>

#include "support/prime_reference.h"

// Trial division by the odd primes of small_primes (ascending) that are at
// most bound: true when none of them other than n itself divides odd n.
bool survives_bound(uint64_t n, uint32_t bound, const std::vector<uint32_t>& small_primes);

// The odd numbers of [low, high), from 3 on, with no prime factor up to
// bound but themselves: what a sieve with that bound reports.
std::vector<uint64_t> reference_survivors(uint64_t low, uint64_t high, uint32_t bound);

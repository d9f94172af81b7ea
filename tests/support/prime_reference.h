// Slow, obviously correct number theory for the tests: products modulo a
// 64-bit modulus through unsigned __int128, an exact primality test, and
// the odd primes of a range by a plain sieve.
#pragma once
#include <cstdint>
#include <vector>

uint64_t reference_mul_mod(uint64_t a, uint64_t b, uint64_t modulus);

// Exact for every 64-bit n: Miller-Rabin with the twelve prime bases up to
// 37 has no strong pseudoprime below 3.3e24.
bool reference_is_prime(uint64_t n);

// Odd primes p with low <= p < high, by a plain sieve of Eratosthenes over
// every number below high: for ranges that start low.
std::vector<uint64_t> reference_odd_primes(uint64_t low, uint64_t high);
// The same as 32-bit values, below limit.
std::vector<uint32_t> small_odd_primes(uint32_t limit);
// The odd primes below limit, then the all-ones sentinel: a prime table as
// the kernels and the search walk it.
std::vector<uint32_t> reference_prime_table(uint32_t limit);

// Odd primes p with low <= p < high by reference_is_prime, one by one: for
// short ranges anywhere below 2^64.
std::vector<uint64_t> reference_odd_primes_between(uint64_t low, uint64_t high);

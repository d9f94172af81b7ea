// Slow, obviously correct number theory for the tests: products modulo a
// 64-bit modulus through unsigned __int128, and an exact primality test.
#pragma once
#include <cstdint>
#include <vector>

uint64_t reference_mul_mod(uint64_t a, uint64_t b, uint64_t modulus);

// Exact for every 64-bit n: Miller-Rabin with the twelve prime bases up to
// 37 has no strong pseudoprime below 3.3e24.
bool reference_is_prime(uint64_t n);

// Odd primes p with low <= p < high by reference_is_prime, one by one: for
// short ranges anywhere below 2^64.
std::vector<uint64_t> reference_odd_primes_between(uint64_t low, uint64_t high);

// Primality of a 32-bit number, exact and without tables.
#pragma once
#include <cstdint>

// True when n (below 2^32) is prime.
bool is_prime_u32(uint32_t n);

// The sentinel that ends the list of small odd primes which the prime
// source makes and the search walks: 3, 5, 7, ... ascending, then this
// value, which no prime below 2^32 equals, so that every walk stops there.
#pragma once
#include <cstdint>

inline constexpr uint32_t prime_table_sentinel = 0xFFFFFFFFu;

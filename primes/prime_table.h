// The process-wide table of small odd primes: 3, 5, 7, ... in ascending
// order, ended by prime_table_sentinel (0xFFFFFFFF) at index count.
#pragma once
#include <cstdint>

#include "base/small_primes.h"

struct prime_table {
  uint32_t* primes = nullptr;  // count + 1 entries, or none
  uint32_t count = 0;
  uint32_t limit = 0;  // even; every odd prime below it is in the table
};

// The table as it stands; its fields change only through the calls below.
const prime_table& current_prime_table();

// Bootstraps on the first call, then holds every odd prime below limit
// (rounded up to even), and returns the primes (the array may have moved).
// Never shrinks. Only while no worker runs.
const uint32_t* prime_table_extend(uint32_t limit);
// Releases the array; a later extend bootstraps afresh.
void prime_table_free();

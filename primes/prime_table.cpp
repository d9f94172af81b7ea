#include "primes/prime_table.h"

#include <bit>
#include <cstdlib>

#include "base/allocation.h"
#include "primes/sieve_cursor.h"

namespace {

// Grown only while no worker runs; the workers read it through current_prime_table().
prime_table table;

constexpr uint8_t bootstrap_primes[46] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,
    61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137,
    139, 149, 151, 157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211};

// Bit j of the bootstrap bitmap stands for 3 + 2j: 3 .. 46337. 211 is the
// largest prime not above sqrt(46337) = 215.3, so these primes sieve it all.
constexpr uint32_t bootstrap_bits = 23168;
constexpr uint32_t bootstrap_count = 4791;
constexpr uint32_t bootstrap_limit = 46348;  // 46339 .. 46347 are composite
constexpr uint32_t extension_block_words = 2048;

void bootstrap() {
  uint8_t bitmap[bootstrap_bits / 8];
  for (uint8_t& byte : bitmap) byte = 0xFF;
  for (uint8_t p : bootstrap_primes)
    for (uint32_t j = p + (p - 3) / 2; j < bootstrap_bits; j += p) bitmap[j / 8] &= ~(1u << (j % 8));
  table.primes = static_cast<uint32_t*>(alloc_or_die((bootstrap_count + 1) * sizeof(uint32_t)));
  uint32_t count = 0;
  for (uint32_t j = 0; j < bootstrap_bits; j++)
    if (bitmap[j / 8] >> (j % 8) & 1) table.primes[count++] = 3 + 2 * j;
  table.primes[count] = prime_table_sentinel;
  table.count = count;
  table.limit = bootstrap_limit;
}

// Counts the primes in (limit, new_limit) when into is null, else stores
// them from into on in ascending order. new_limit is even.
uint32_t sieve_new_range(uint32_t new_limit, uint32_t* into) {
  // The cursor's sieving primes are the front of the table, which the
  // filling pass appends behind and never touches.
  sieve_cursor* cursor = sieve_cursor_create(table.primes, table.count, table.limit, new_limit, 0);
  uint32_t block[extension_block_words];
  uint32_t found = 0;
  uint64_t base = 0;
  while (uint32_t filled = sieve_cursor_next_block(cursor, &base, block, extension_block_words)) {
    for (uint32_t i = 0; i < filled; i++) {
      if (into == nullptr) {
        found += static_cast<uint32_t>(std::popcount(block[i]));
        continue;
      }
      for (uint32_t bits = block[i]; bits != 0; bits &= bits - 1)
        into[found++] = static_cast<uint32_t>(base + 2 * (32 * i + std::countr_zero(bits)));
    }
  }
  sieve_cursor_free(cursor);
  return found;
}

// One pass from a table complete below limit is exact up to limit^2, since
// the cursor's sieving primes are then all in the table. The bootstrap limit
// squared exceeds 2^31, so a table at 2^31 or above covers every 32-bit limit.
void extend_once(uint32_t new_limit) {
  uint32_t found = sieve_new_range(new_limit, nullptr);
  table.primes = static_cast<uint32_t*>(
      realloc_or_die(table.primes, (uint64_t{table.count} + found + 1) * sizeof(uint32_t)));
  uint32_t stored = sieve_new_range(new_limit, table.primes + table.count);
  table.count += stored;
  table.primes[table.count] = prime_table_sentinel;
  table.limit = new_limit;
}

}  // namespace

const uint32_t* prime_table_extend(uint32_t limit) {
  if (table.primes == nullptr) bootstrap();
  // No prime lies in [2^32 - 2, 2^32), so rounding 2^32 - 1 down instead of
  // up keeps the limit in 32 bits and the table exact.
  uint32_t even_limit = limit == UINT32_MAX ? UINT32_MAX - 1 : limit + (limit & 1);
  if (even_limit <= table.limit) return table.primes;
  constexpr uint32_t one_pass_limit = 1u << 31;
  if (even_limit > one_pass_limit && table.limit < one_pass_limit) extend_once(one_pass_limit);
  extend_once(even_limit);
  return table.primes;
}

void prime_table_free() {
  free(table.primes);
  table.primes = nullptr;
}

const prime_table& current_prime_table() { return table; }

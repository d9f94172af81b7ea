// Segmented sieve of Eratosthenes over the odd numbers of a range, block by
// block, with a word-at-a-time wheel for 3..31. The sieving primes come from
// the caller: ascending odd primes from 3 (so 3..31 first), at least ten.
#pragma once
#include <cstdint>

struct sieve_cursor {
  uint64_t start;          // number of bit 0 of the next block; == end when exhausted
  uint64_t end;            // odd, exclusive
  uint32_t prime_count;    // sieving primes: leading table entries not above the bound
  uint32_t active_count;   // of those, how many are in use (starts at 10)
  const uint32_t* primes;  // the caller's sieving primes, read while the cursor lives
  uint32_t offsets[1];     // prime_count entries, allocated with the record
};

// The ten wheel primes, entries 0..9 of the sieving primes.
inline constexpr uint32_t sieve_wheel_primes = 10;

// Allocated with alloc_or_die; qmax 0 derives the bound from end. primes
// holds prime_count primes that cover the bound (every prime up to it); it
// must stay in place, unchanged, while the cursor is used.
sieve_cursor* sieve_cursor_create(const uint32_t* primes, uint32_t prime_count, uint64_t start, uint64_t end,
                                  uint32_t qmax);
// Fills the fields of a cursor for the range (start, end, prime_count,
// active_count, primes) but no offsets; for owners that place the cursor in
// their own allocation of sieve_cursor_size(prime_count) bytes.
void sieve_cursor_prepare(sieve_cursor* fields, const uint32_t* primes, uint32_t prime_count, uint64_t start,
                          uint64_t end, uint32_t qmax);
// Sets the first active_count offsets from the cursor's start.
void sieve_cursor_set_offsets(sieve_cursor* cursor);
// Fills up to capacity words (1 <= capacity < 2^27) with the next block;
// returns the words filled, 0 once exhausted, and stores the block's base.
uint32_t sieve_cursor_next_block(sieve_cursor* cursor, uint64_t* base, uint32_t* words, uint32_t capacity);
void sieve_cursor_free(sieve_cursor* cursor);
// True when every odd number that a cursor over a range ending at end (made
// odd) with this qmax reports is prime: then every odd composite below end
// has a prime factor of at most max(qmax, 31).
bool sieve_cursor_gives_primes(uint64_t end, uint32_t qmax);
// Bytes a cursor with prime_count offsets takes.
uint64_t sieve_cursor_size(uint32_t prime_count);

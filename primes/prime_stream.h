// One worker's own prime generator, kept across the worker's ranges, so
// that a range that continues where the last one ended costs no restart:
// libprimesieve's iterator where the build has the library (Linux), else
// the program's own block sieve (primes/sieve_cursor.h, the Windows build).
// Errors are results, not exceptions.
#pragma once
#include <cstdint>

#if CORVANE_PRIMESIEVE
#include <primesieve.h>

struct prime_stream {
  primesieve_iterator iterator;
  uint64_t pending = 0;   // the next prime, not yet handed out; 0 before the first seek
  uint64_t previous = 0;  // set by prime_stream_passed, cleared by a seek: pending is the first prime above it
};

// The prime table the streams need for ranges up to pmax: none, the library
// makes its own.
inline uint32_t prime_stream_table_limit(uint64_t) { return 0; }
// Whether streams suit ranges up to pmax, one per worker: always.
inline bool prime_stream_suits(uint64_t) { return true; }
#else
#include "primes/sieve_cursor.h"

struct prime_stream {
  sieve_cursor* cursor = nullptr;  // over the primes from the last seek on; nullptr before it
  uint32_t* words = nullptr;       // the block being read, block_words words
  uint64_t block_base = 0;         // the number of the block's bit 0
  uint32_t word_count = 0, word_index = 0;
  uint32_t bits = 0;               // the bits of words[word_index] not yet read
  uint64_t stop = 0;               // the end the last seek gave, for the size of the first blocks
  bool failed = false;             // the prime table did not cover the range
  uint64_t pending = 0;   // the next prime, not yet handed out; 0 before the first seek
  uint64_t previous = 0;  // set by prime_stream_passed, cleared by a seek: pending is the first prime above it
};

// The prime table (primes/prime_table.h) the streams sieve with, for ranges
// up to pmax: every prime up to its square root. To be extended before the
// workers start.
uint32_t prime_stream_table_limit(uint64_t pmax);
// Whether streams suit ranges up to pmax, one per worker: each holds an
// offset for every sieving prime up to the square root of pmax, 16 MB near
// 2^52 and 420 MB near 2^62. Above 2^52 the workers share the block pool.
inline bool prime_stream_suits(uint64_t pmax) { return pmax <= uint64_t{1} << 52; }
// The first prime after the bits of the current word: the next word's, or
// the next block's; above every range once the stream has none left.
uint64_t prime_stream_next_word(prime_stream* stream);
#endif

void prime_stream_init(prime_stream* stream);
void prime_stream_free(prime_stream* stream);
// Stands the stream at the first prime >= start (odd, at least 3), for a
// range that ends at stop. A stream that already stands at that prime, as
// prime_stream_passed told it since the last seek, goes on without a restart. Returns 1 when it had to restart, 0 when it went on,
// -1 when the library failed.
int prime_stream_seek(prime_stream* stream, uint64_t start, uint64_t stop);

#if CORVANE_PRIMESIEVE
// Whether the library has failed; pending is then its error value, which
// lies above every range.
inline bool prime_stream_failed(const prime_stream* stream) { return stream->iterator.is_error != 0; }

// The pending prime, and the one after it made pending.
inline uint64_t prime_stream_take(prime_stream* stream) {
  uint64_t p = stream->pending;
  stream->pending = primesieve_next_prime(&stream->iterator);
  return p;
}
#else
// Whether the stream has failed; pending then lies above every range.
inline bool prime_stream_failed(const prime_stream* stream) { return stream->failed; }

// The pending prime, and the one after it made pending.
inline uint64_t prime_stream_take(prime_stream* stream) {
  const uint64_t p = stream->pending;
  if (stream->bits != 0) {
    const uint32_t bit = uint32_t(__builtin_ctz(stream->bits));
    stream->bits &= stream->bits - 1;
    stream->pending = stream->block_base + 2 * (uint64_t{32} * stream->word_index + bit);
  } else {
    stream->pending = prime_stream_next_word(stream);
  }
  return p;
}
#endif

// Every prime below end (at most pending) has been taken: a range starting
// from end up to pending goes on without a restart.
inline void prime_stream_passed(prime_stream* stream, uint64_t end) { stream->previous = end - 1; }

// The prime stream from the program's own block sieve: a cursor from the
// seek's start, sieving with the process-wide prime table, read bit by bit.
#include "primes/prime_stream.h"

#include <cmath>
#include <cstdlib>

#include "base/allocation.h"
#include "primes/prime_table.h"

namespace {

// A block of 2^16 words stands for 2^22 numbers: small enough to stay in
// the second-level cache. The first blocks after a seek are sized to its
// range, which may be narrow, and grow from there.
constexpr uint32_t block_words = 1u << 16;
constexpr uint32_t first_block_min_words = 64;
constexpr uint64_t beyond_every_range = UINT64_MAX;

// The end below which the table's primes make the cursor exact: every odd
// composite below (limit + 1)^2 has a prime factor below limit. At most
// 2^62 + 1, the last number of any range being below 2^62.
uint64_t exact_end(const prime_table& table) {
  const uint64_t limit = table.limit;
  const uint64_t square = limit * limit;  // limit <= 2^31 + 2, so no overflow
  return square < (uint64_t{1} << 62) + 1 ? square : (uint64_t{1} << 62) + 1;
}

// Reads the next block into the stream; false once the cursor has none.
bool next_block(prime_stream* stream) {
  sieve_cursor* cursor = stream->cursor;
  if (!cursor || cursor->start >= cursor->end) return false;
  // Sized to what the last seek's range still needs, in 64 numbers a word.
  uint64_t wanted = stream->stop > cursor->start ? (stream->stop - cursor->start) / 64 + 1 : block_words;
  if (wanted < first_block_min_words) wanted = first_block_min_words;
  const uint32_t capacity = wanted < block_words ? uint32_t(wanted) : block_words;
  stream->word_count = sieve_cursor_next_block(cursor, &stream->block_base, stream->words, capacity);
  stream->word_index = 0;
  stream->bits = stream->word_count ? stream->words[0] : 0;
  return stream->word_count != 0;
}

}  // namespace

uint32_t prime_stream_table_limit(uint64_t pmax) {
  uint64_t root = uint64_t(std::sqrt(double(pmax)));
  while (root * root > pmax) root--;
  while ((root + 1) * (root + 1) <= pmax) root++;
  // Above the root, even: the table holds every odd prime below its limit.
  return uint32_t(root + 2) & ~1u;
}

uint64_t prime_stream_next_word(prime_stream* stream) {
  for (;;) {
    while (stream->bits == 0) {
      if (++stream->word_index < stream->word_count) {
        stream->bits = stream->words[stream->word_index];
      } else if (!next_block(stream)) {
        return beyond_every_range;
      }
    }
    const uint32_t bit = uint32_t(__builtin_ctz(stream->bits));
    stream->bits &= stream->bits - 1;
    return stream->block_base + 2 * (uint64_t{32} * stream->word_index + bit);
  }
}

void prime_stream_init(prime_stream* stream) {
  *stream = prime_stream{};
  stream->words = static_cast<uint32_t*>(alloc_or_die(block_words * sizeof(uint32_t)));
}

void prime_stream_free(prime_stream* stream) {
  if (stream->cursor) sieve_cursor_free(stream->cursor);
  free(stream->words);
  *stream = prime_stream{};
}

int prime_stream_seek(prime_stream* stream, uint64_t start, uint64_t stop) {
  if (prime_stream_failed(stream)) return -1;
  // No prime lies between previous and pending, so pending is also the
  // first prime >= start. Taking primes moves pending on and leaves previous
  // behind: only a new prime_stream_passed vouches for it again.
  const bool goes_on = stream->previous != 0 && stream->previous < start && start <= stream->pending;
  stream->previous = 0;
  stream->stop = stop;
  if (goes_on) return 0;
  const prime_table& table = current_prime_table();
  // A table freed since (prime_table_free) keeps its count but no primes.
  const uint64_t end = table.primes && table.count >= sieve_wheel_primes ? exact_end(table) : 0;
  if (stop > end) {
    stream->failed = true;
    stream->pending = beyond_every_range;
    return -1;
  }
  if (stream->cursor) sieve_cursor_free(stream->cursor);
  // The cursor reaches as far as the table keeps it exact, so that the
  // ranges that follow go on from it.
  stream->cursor = sieve_cursor_create(table.primes, table.count, start, end, 0);
  stream->word_count = stream->word_index = stream->bits = 0;
  stream->pending = prime_stream_next_word(stream);
  return 1;
}

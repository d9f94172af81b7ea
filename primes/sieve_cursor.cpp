#include "primes/sieve_cursor.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "base/allocation.h"

namespace {

// Bits 0, q, 2q, ... below 32 for each wheel prime, and 32 mod q: how far an
// offset falls from one word to the next.
constexpr uint32_t wheel_patterns[sieve_wheel_primes] = {
    0x49249249, 0x42108421, 0x10204081, 0x00400801, 0x04002001,
    0x00020001, 0x00080001, 0x00800001, 0x20000001, 0x80000001};
constexpr int32_t wheel_steps[sieve_wheel_primes] = {2, 2, 4, 10, 6, 15, 13, 9, 3, 1};
constexpr int32_t wheel_primes[sieve_wheel_primes] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31};

// Bit index, from the bit of odd s, of the first odd multiple of q at or
// above s; q itself is skipped (first cross-out 3q) when s <= q, so that the
// sieving primes stay set.
// The result is below 2q, which needs 64 bits for q above 2^31.
uint64_t first_offset(uint32_t q, uint64_t s) {
  uint64_t r = s % q;
  uint64_t offset = r == 0 ? 0 : ((q - r) % 2 == 0 ? (q - r) / 2 : (2 * uint64_t{q} - r) / 2);
  if (s <= q) offset += q;
  return offset;
}

// Largest q with q*q <= n, for n below 0x3FFFFFFF00000001 ((2^31 - 1)^2).
// Near 2^62 the double holding n is off by up to 512, which can move the
// truncated root by one; the correction makes it exact.
uint32_t integer_sqrt(uint64_t n) {
  uint64_t q = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
  while (q * q > n) q--;
  while ((q + 1) * (q + 1) <= n) q++;
  return static_cast<uint32_t>(q);
}

// Clears bit o, o + q, ... below bits; returns the first offset past the
// block, counted from the next block. The walk runs in 64 bits, as o + q
// can pass 2^32 for a bound above 2^31; the result is below q.
inline uint32_t stride(uint32_t* words, uint64_t o, uint32_t q, uint32_t bits) {
  for (; o < bits; o += q) words[o >> 5] &= ~(1u << (o & 31));
  return static_cast<uint32_t>(o - bits);
}

}  // namespace

void sieve_cursor_prepare(sieve_cursor* fields, const uint32_t* primes, uint32_t prime_count, uint64_t start,
                          uint64_t end, uint32_t qmax) {
  if (start < 2) start = 2;
  start |= 1;
  end |= 1;
  // [0, 1) or [2, 3) rounds to start 3 above end 1 or 3: keep it empty
  // instead of letting end - start wrap.
  if (start > end) start = end;
  if (qmax == 0) qmax = end <= 0x3FFFFFFF00000001ull ? integer_sqrt(end) : 0x7FFFFFFFu;
  uint32_t bound = qmax < 31 ? 31 : qmax;
  uint32_t n = prime_count;
  while (primes[n - 1] > bound) n--;
  fields->start = start;
  fields->end = end;
  fields->prime_count = n;
  fields->active_count = sieve_wheel_primes;
  fields->primes = primes;
}

uint64_t sieve_cursor_size(uint32_t prime_count) {
  uint64_t size = offsetof(sieve_cursor, offsets) + uint64_t{prime_count} * sizeof(uint32_t);
  return size < sizeof(sieve_cursor) ? sizeof(sieve_cursor) : size;
}

sieve_cursor* sieve_cursor_create(const uint32_t* primes, uint32_t prime_count, uint64_t start, uint64_t end,
                                  uint32_t qmax) {
  sieve_cursor fields;
  sieve_cursor_prepare(&fields, primes, prime_count, start, end, qmax);
  auto* cursor = static_cast<sieve_cursor*>(alloc_or_die(sieve_cursor_size(fields.prime_count)));
  cursor->start = fields.start;
  cursor->end = fields.end;
  cursor->prime_count = fields.prime_count;
  cursor->active_count = fields.active_count;
  cursor->primes = fields.primes;
  sieve_cursor_set_offsets(cursor);
  return cursor;
}

void sieve_cursor_set_offsets(sieve_cursor* cursor) {
  for (uint32_t k = 0; k < cursor->active_count; k++)
    cursor->offsets[k] = static_cast<uint32_t>(first_offset(cursor->primes[k], cursor->start));
}

void sieve_cursor_free(sieve_cursor* cursor) { free(cursor); }

uint32_t sieve_cursor_next_block(sieve_cursor* cursor, uint64_t* base, uint32_t* words, uint32_t capacity) {
  const uint64_t block_base = cursor->start;
  uint32_t bits = 32 * capacity;
  uint32_t word_count = capacity;
  if (cursor->end - block_base < 2 * uint64_t{bits}) {
    bits = static_cast<uint32_t>((cursor->end - block_base) / 2);
    word_count = (bits + 31) / 32;
    cursor->start = cursor->end;
  } else {
    cursor->start = block_base + 2 * uint64_t{bits};
  }
  *base = block_base;
  if (word_count == 0) return 0;

  // Wheel: every offset is below 2q <= 62, so the 64-bit shift is defined;
  // an offset of 32 or more leaves no bit in the word.
  int32_t o[sieve_wheel_primes];
  for (uint32_t k = 0; k < sieve_wheel_primes; k++) o[k] = static_cast<int32_t>(cursor->offsets[k]);
  for (uint32_t w = 0; w < word_count; w++) {
    uint32_t composite = 0;
    for (uint32_t k = 0; k < sieve_wheel_primes; k++) {
      composite |= static_cast<uint32_t>(uint64_t{wheel_patterns[k]} << o[k]);
      int32_t next = o[k] >= wheel_primes[k] ? o[k] - wheel_primes[k] : o[k];
      next -= wheel_steps[k];
      o[k] = next < 0 ? next + wheel_primes[k] : next;
    }
    words[w] = ~composite;
  }
  for (uint32_t k = 0; k < sieve_wheel_primes; k++) cursor->offsets[k] = static_cast<uint32_t>(o[k]);

  const uint32_t* primes = cursor->primes;
  uint32_t active = cursor->active_count;
  for (uint32_t k = sieve_wheel_primes; k < active; k++)
    cursor->offsets[k] = stride(words, cursor->offsets[k], primes[k], bits);

  // A prime joins in the first block whose last number reaches its square.
  for (; active < cursor->prime_count; active++) {
    uint32_t q = primes[active];
    if (uint64_t{q} * q >= cursor->start) break;
    cursor->offsets[active] = stride(words, first_offset(q, block_base), q, bits);
  }
  cursor->active_count = active;

  if (bits % 32 != 0) words[word_count - 1] &= (1u << (bits % 32)) - 1;
  return word_count;
}

bool sieve_cursor_gives_primes(uint64_t end, uint32_t qmax) {
  // An odd composite with no prime factor up to the bound B is at least
  // (B + 1)^2; B <= 2^31, so the square fits in 64 bits. The largest odd
  // number of the range is (end | 1) - 2.
  uint64_t bound = qmax < 31 ? 31 : qmax;
  return (bound + 1) * (bound + 1) > (end | 1) - 2;
}

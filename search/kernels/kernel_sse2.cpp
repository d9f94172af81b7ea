// The SSE2 forms: lanes 0 and 1 in one 128-bit register, lanes 2 and 3 in
// another; 64-bit products built from PMULUDQ; quotient estimates on the
// x87 unit, lane by lane, reading the residues each step stores.
#include <emmintrin.h>

#include "search/kernels/kernel_sse2.h"
#include "search/kernels/kernels.h"
#include "search/kernels/x87_estimate.h"

namespace {

struct lane_pair {
  __m128i p;       // two moduli
  __m128i p_high;  // their high 32-bit halves, in the low half of each lane
  __m128i p_minus_1;
};

lane_pair load_pair(const uint64_t* primes) {
  lane_pair pair;
  pair.p = _mm_load_si128(reinterpret_cast<const __m128i*>(primes));
  pair.p_high = _mm_srli_epi64(pair.p, 32);
  pair.p_minus_1 = _mm_sub_epi64(pair.p, _mm_set1_epi64x(1));
  return pair;
}

// Low 64 bits of a * b for each lane when b < 2^32 (in its low half):
// a_lo * b + ((a_hi * b) mod 2^32) << 32.
__m128i mul_lo64_by_u32(__m128i a, __m128i b) {
  const __m128i low = _mm_mul_epu32(a, b);
  const __m128i cross = _mm_mul_epu32(_mm_srli_epi64(a, 32), b);
  return _mm_add_epi64(low, _mm_slli_epi64(cross, 32));
}

// Low 64 bits of q * p with both cross products, so any q is exact.
__m128i mul_lo64(__m128i q, const lane_pair& pair) {
  const __m128i low = _mm_mul_epu32(q, pair.p);
  const __m128i cross = _mm_add_epi64(_mm_mul_epu32(q, pair.p_high),
                                      _mm_mul_epu32(_mm_srli_epi64(q, 32), pair.p));
  return _mm_add_epi64(low, _mm_slli_epi64(cross, 32));
}

// All ones in a 64-bit lane whose sign bit is set: the sign of the high
// 32-bit half, copied into both halves.
__m128i sign_mask64(__m128i x) {
  return _mm_shuffle_epi32(_mm_srai_epi32(x, 31), _MM_SHUFFLE(3, 3, 1, 1));
}

// All ones in a 64-bit lane where a equals b in both 32-bit halves.
__m128i equal64(__m128i a, __m128i b) {
  const __m128i halves = _mm_cmpeq_epi32(a, b);
  return _mm_and_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
}

// One lane pair of the multiply step; the bound that makes the single
// correction exact is the one proved for the x87 form (kernel_x87.cpp):
// R * m - qhat * p lies in [0, 2p) and 2p < 2^63.
__m128i reduce_pair(__m128i r, __m128i m, __m128i q, const lane_pair& pair, __m128i* hits) {
  __m128i d = _mm_sub_epi64(mul_lo64_by_u32(r, m), mul_lo64(q, pair));
  d = _mm_sub_epi64(d, pair.p);
  d = _mm_add_epi64(d, _mm_and_si128(sign_mask64(d), pair.p));
  *hits = _mm_or_si128(equal64(d, _mm_set1_epi64x(1)), equal64(d, pair.p_minus_1));
  return d;
}

struct sse2_walk {
  x87_session session;
  lane_pair low, high;
  alignas(16) uint64_t residues[4];
  alignas(16) uint64_t quotients[4];
};

void walk_begin(sse2_walk* walk, const uint64_t* primes) {
  x87_session_begin(&walk->session, primes);
  walk->low = load_pair(primes);
  walk->high = load_pair(primes + 2);
}

// Two 64-bit loads, not one 128-bit load: each quotient was just stored on
// its own by the x87 unit, and a wide load spanning two fresh narrow stores
// cannot be forwarded from them and waits for both to reach the cache.
__m128i load_quotient_pair(const uint64_t* quotients) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(quotients)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(quotients + 1)));
}

// Returns nonzero when any lane reached 1 or p - 1.
int walk_step(sse2_walk* walk, uint32_t multiplier) {
  x87_estimate_quotients(&walk->session, walk->residues, multiplier, walk->quotients);
  const __m128i m = _mm_set1_epi64x(multiplier);
  __m128i hits_low, hits_high;
  __m128i* residues = reinterpret_cast<__m128i*>(walk->residues);
  const __m128i low = reduce_pair(_mm_load_si128(residues), m, load_quotient_pair(walk->quotients),
                                  walk->low, &hits_low);
  const __m128i high = reduce_pair(_mm_load_si128(residues + 1), m,
                                   load_quotient_pair(walk->quotients + 2), walk->high, &hits_high);
  _mm_store_si128(residues, low);
  _mm_store_si128(residues + 1, high);
  return _mm_movemask_epi8(_mm_or_si128(hits_low, hits_high));
}

}  // namespace

uint32_t factorial_kernel_sse2(uint32_t start, uint32_t end, const uint64_t* start_residues,
                               const uint64_t* primes) {
  sse2_walk walk;
  walk_begin(&walk, primes);
  const __m128i* from = reinterpret_cast<const __m128i*>(start_residues);
  _mm_store_si128(reinterpret_cast<__m128i*>(walk.residues), _mm_load_si128(from));
  _mm_store_si128(reinterpret_cast<__m128i*>(walk.residues) + 1, _mm_load_si128(from + 1));
  uint32_t hit = 0;
  uint32_t n = start;
  do {
    ++n;
    if (walk_step(&walk, n)) {
      hit = n;
      break;
    }
  } while (n < end);
  x87_session_end(&walk.session);
  return hit;
}

uint32_t primorial_kernel_sse2(const uint32_t* table_position, const uint64_t* primes,
                               uint32_t end) {
  sse2_walk walk;
  walk_begin(&walk, primes);
  const __m128i two = _mm_set1_epi64x(2);
  _mm_store_si128(reinterpret_cast<__m128i*>(walk.residues), two);
  _mm_store_si128(reinterpret_cast<__m128i*>(walk.residues) + 1, two);
  uint32_t hit = 0;
  // The table's all-ones sentinel is above every end, so the walk stops.
  for (uint32_t q = *table_position; q <= end; q = *++table_position) {
    if (walk_step(&walk, q)) {
      hit = q;
      break;
    }
  }
  x87_session_end(&walk.session);
  return hit;
}

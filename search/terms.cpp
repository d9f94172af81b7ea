/*
 * Numbers the candidate n of a search as slots and owns the two bitmaps indexed by them.
 * terms_allocate fixes the numbering from the settings and slot_n turns a slot back into its n, so
 * mode and nmin must stay unchanged in between.
 */
#include "search/terms.h"

#include <cstdlib>
#include <cstring>

#include "base/allocation.h"
#include "search/search_settings.h"

void terms_free(search_state* search) {
  free(search->bitmaps.minus_bits);
  free(search->bitmaps.plus_bits);
  // Dropping the old pointers lets terms_allocate call this again without a double free.
  search->bitmaps = {};
  search->slot_count = 0;
}

void terms_allocate(search_state* search, uint8_t fill) {
  terms_free(search);
  const search_settings& settings = search->settings;
  uint32_t nmin = settings.nmin, nmax = settings.nmax;
  if (settings.mode == mode_primorial) {
    search->small_primes = search->extend_small_primes(nmax);
    // nmax < 2^31 lies below the sentinel, which therefore ends both scans.
    const uint32_t* primes = search->small_primes;
    // For nmin 10 and nmax 20, first lands on 11 and end on 23, giving four slots: 11, 13, 17, 19.
    uint32_t first = 0;
    while (primes[first] < nmin) first++;
    uint32_t end = 0;
    while (primes[end] <= nmax) end++;
    search->first_prime_index = first;
    search->end_prime_index = end;
    search->slot_count = end > first ? end - first : 0;
  } else {
    search->first_prime_index = search->end_prime_index = 0;
    search->slot_count = nmax >= nmin ? nmax - nmin + 1 : 0;
  }
  // slot_count <= 2^31, so the byte count fits and the + 7 cannot wrap.
  size_t bytes = (size_t{search->slot_count} + 7) / 8;
  search->bitmaps.minus_bits = static_cast<uint8_t*>(alloc_or_die(bytes));
  search->bitmaps.plus_bits = static_cast<uint8_t*>(alloc_or_die(bytes));
  // Padding bits take the fill too: ten slots use two bytes, so scans must stop at slot_count.
  memset(search->bitmaps.minus_bits, fill, bytes);
  memset(search->bitmaps.plus_bits, fill, bytes);
}

uint32_t slot_n(const search_state* search, uint32_t slot) {
  if (search->settings.mode == mode_primorial) return search->small_primes[search->first_prime_index + slot];
  return search->settings.nmin + slot;
}

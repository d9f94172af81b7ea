#include "search/terms.h"
#include "base/plural.h"

#include <cstdlib>
#include <cstring>

#include "base/allocation.h"
#include "search/search_settings.h"
#include "search/kernels/kernel_choice.h"

void terms_free(search_state_record* search) {
  free(search->term_bitmaps.minus_bits);
  free(search->term_bitmaps.plus_bits);
  search->term_bitmaps = {};
  search->slot_count = 0;
}

void terms_allocate(search_state_record* search, uint8_t fill) {
  terms_free(search);
  const search_settings_record& settings = search->settings;
  uint32_t nmin = settings.nmin, nmax = settings.nmax;
  if (settings.mode == mode_primorial) {
    search->small_primes = search->extend_small_primes(nmax);
    // nmax < 2^31 lies below the sentinel, which therefore ends both scans.
    const uint32_t* primes = search->small_primes;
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
  search->term_bitmaps.minus_bits = static_cast<uint8_t*>(alloc_or_die(bytes));
  search->term_bitmaps.plus_bits = static_cast<uint8_t*>(alloc_or_die(bytes));
  memset(search->term_bitmaps.minus_bits, fill, bytes);
  memset(search->term_bitmaps.plus_bits, fill, bytes);
}

uint32_t slot_n(const search_state_record* search, uint32_t slot) {
  if (search->settings.mode == mode_primorial) return search->small_primes[search->first_prime_index + slot];
  return search->settings.nmin + slot;
}

static void start_from_range(search_state_record* search) {
  search_settings_record& settings = search->settings;
  // The driver's settings check has refused a missing nmax and one below
  // nmin.
  if (settings.nmin < 3) settings.nmin = 3;
  if (settings.mode == mode_unset) {
    fprintf(stderr, "No mode selected, using factorial\n");
    settings.mode = mode_factorial;
  }
  terms_allocate(search, 0xFF);
  search->remaining_terms = 2 * search->slot_count;
}

int search_start(search_state_record* search, uint64_t pmax) {
  search_settings_record& settings = search->settings;
  if (pmax >= (uint64_t{1} << 62)) {
    fprintf(stderr, "pmax < 2^62 required for x86 version.\n");
    exit(1);
  }
  search->factors_found = 0;
  if (settings.input) {
    const int code = read_sieve_file(search, settings.input);
    // What a run that removed every term writes: nothing left to sieve, and
    // nothing to write either.
    if (code == sieve_file_empty) {
      fprintf(stderr, "Input file `%s' holds no terms: nothing to sieve\n", settings.input);
      return 0;
    }
    if (code != sieve_file_ok) exit(1);
  } else {
    start_from_range(search);
  }
  if (choose_kernels(settings.kernel_choice) != 0) exit(1);
  if (!settings.factors) settings.factors = default_factors_file_name;
  // factor_lock is a plain mutex: constructed with the record, nothing to set up.
  fprintf(stderr, "%s sieve initialized: %u <= n <= %u\n", settings.mode == mode_primorial ? "primorial" : "factorial",
         settings.nmin, settings.nmax);
  return -1;
}

void search_finish(search_state_record* search) {
  const uint32_t found = search->factors_found, remaining = search->remaining_terms;
  fprintf(stderr, "Found factors for %u term%s, %u remain%s\n", found, plural(found), remaining, remaining == 1 ? "s" : "");
  terms_free(search);
}

#include "search/terms.h"
#include "base/plural.h"

#include <cstdlib>
#include <cstring>

#include "base/allocation.h"
#include "search/search_settings.h"
#include "primes/prime_table.h"
#include "search/kernels/kernel_choice.h"

term_bitmaps_record term_bitmaps;
uint32_t remaining_terms;
uint32_t factors_found;
os_lock factor_lock;
uint32_t first_prime_index;
uint32_t end_prime_index;
uint32_t slot_count;

void terms_free() {
  free(term_bitmaps.minus_bits);
  free(term_bitmaps.plus_bits);
  term_bitmaps = {};
  slot_count = 0;
}

void terms_allocate(uint8_t fill) {
  terms_free();
  uint32_t nmin = search_settings.nmin, nmax = search_settings.nmax;
  if (search_settings.mode == mode_primorial) {
    prime_table_extend(nmax);
    // nmax < 2^31 lies below the sentinel, which therefore ends both scans.
    const uint32_t* primes = prime_table.primes;
    first_prime_index = 0;
    while (primes[first_prime_index] < nmin) first_prime_index++;
    end_prime_index = 0;
    while (primes[end_prime_index] <= nmax) end_prime_index++;
    slot_count = end_prime_index > first_prime_index ? end_prime_index - first_prime_index : 0;
  } else {
    first_prime_index = end_prime_index = 0;
    slot_count = nmax >= nmin ? nmax - nmin + 1 : 0;
  }
  // slot_count <= 2^31, so the byte count fits and the + 7 cannot wrap.
  size_t bytes = (size_t{slot_count} + 7) / 8;
  term_bitmaps.minus_bits = static_cast<uint8_t*>(alloc_or_die(bytes));
  term_bitmaps.plus_bits = static_cast<uint8_t*>(alloc_or_die(bytes));
  memset(term_bitmaps.minus_bits, fill, bytes);
  memset(term_bitmaps.plus_bits, fill, bytes);
}

uint32_t slot_n(uint32_t slot) {
  if (search_settings.mode == mode_primorial) return prime_table.primes[first_prime_index + slot];
  return search_settings.nmin + slot;
}

static void start_from_range() {
  if (search_settings.nmax == 0) {
    fprintf(stderr, "Specify an input file, or a range N0 <= n <= N1 to begin a new sieve.\n");
    exit(1);
  }
  if (search_settings.nmin < 3) search_settings.nmin = 3;
  if (search_settings.nmax < search_settings.nmin) {
    fprintf(stderr, "nmax must not be less than nmin\n");
    exit(1);
  }
  if (search_settings.mode == mode_unset) {
    fprintf(stderr, "No mode selected, using factorial\n");
    search_settings.mode = mode_factorial;
  }
  terms_allocate(0xFF);
  remaining_terms = 2 * slot_count;
}

void search_start(uint64_t pmax) {
  if (pmax >= (uint64_t{1} << 62)) {
    fprintf(stderr, "pmax < 2^62 required for x86 version.\n");
    exit(1);
  }
  factors_found = 0;
  if (search_settings.input) {
    if (read_sieve_file(search_settings.input) != sieve_file_ok) exit(1);
  } else {
    start_from_range();
  }
  if (choose_kernels(search_settings.kernel_choice) != 0) exit(1);
  if (!search_settings.factors) search_settings.factors = default_factors_file_name;
  // factor_lock is a plain mutex: constructed with the program, nothing to set up.
  printf("%s sieve initialized: %u <= n <= %u\n",
         search_settings.mode == mode_primorial ? "primorial" : "factorial", search_settings.nmin,
         search_settings.nmax);
}

void search_finish() {
  printf("Found factors for %u term%s, %u remain%s\n", factors_found, plural(factors_found),
         remaining_terms, remaining_terms == 1 ? "s" : "");
  terms_free();
}

// Factor reports: the one place where live terms are removed.
#include <cinttypes>
#include <cstdio>

#include "base/standard_streams.h"
#include "driver/settings.h"
#include "primes/prime_table.h"
#include "search/batch_test.h"
#include "search/terms.h"

void report_factor(uint32_t term_index, int sign, uint64_t p) {
  const bool primorial = search_settings.mode == mode_primorial;
  uint8_t* bits = sign < 0 ? term_bitmaps.minus_bits : term_bitmaps.plus_bits;
  const uint32_t slot = term_index - (primorial ? first_prime_index : search_settings.nmin);
  const uint8_t mask = uint8_t(1u << (slot & 7));

  os_lock_enter(&factor_lock);
  if (!(bits[slot >> 3] & mask)) {
    os_lock_leave(&factor_lock);
    return;
  }
  bits[slot >> 3] &= uint8_t(~mask);
  remaining_terms--;
  factors_found++;

  char line[64];
  snprintf(line, sizeof line, "%" PRIu64 " | %u%c%+d\n", p, primorial ? prime_table.primes[term_index] : term_index,
           primorial ? '#' : '!', sign);
  // Opened and closed per factor, so that every reported line is on disk
  // even if the run is killed later.
  FILE* factors = fopen(search_settings.factors, "a");
  bool saved = factors && fputs(line, factors) >= 0;
  if (factors && fclose(factors) != 0) saved = false;
  if (!saved) fprintf(stderr, "Cannot open factors file `%s'\n", search_settings.factors);
  if (!search_settings.quiet) {
    fputs(line, stdout);
    flush_console();
  }
  os_lock_leave(&factor_lock);
}

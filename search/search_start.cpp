#include "search/search_start.h"

#include <cstdio>

#include "base/file_names.h"
#include "base/plural.h"
#include "search/kernels/kernel_choice.h"
#include "search/sieve_file.h"
#include "search/terms.h"

namespace {

void start_from_range(search_state* search) {
  search_settings& settings = search->settings;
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

}  // namespace

int search_start(search_state* search, uint64_t pmax) {
  search_settings& settings = search->settings;
  if (pmax >= p_limit) {
    fprintf(stderr, "pmax < 2^62 required for x86 version.\n");
    return 1;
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
    if (code != sieve_file_ok) return 1;
  } else {
    start_from_range(search);
  }
  if (choose_kernels(settings.kernel_choice) != 0) {
    terms_free(search);
    return 1;
  }
  if (!settings.factors) settings.factors = default_factors_file_name;
  // factor_lock is a plain mutex: constructed with the record, nothing to set up.
  fprintf(stderr, "%s sieve initialized: %u <= n <= %u\n", mode_name(settings.mode),
         settings.nmin, settings.nmax);
  return -1;
}

void search_finish(search_state* search) {
  const uint32_t found = search->factors_found, remaining = search->remaining_terms;
  fprintf(stderr, "Found factors for %u term%s, %u remain%s\n", found, plural(found), remaining, remaining == 1 ? "s" : "");
  terms_free(search);
}

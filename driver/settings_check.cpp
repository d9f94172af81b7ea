#include "driver/settings_check.h"

#include <cstdio>

#include "base/prime_test.h"
#include "search/kernels/kernel_choice.h"

namespace {

int refuse(const char* message) {
  fputs(message, stderr);
  return 1;
}

// The prime gaps below 2^31 are short (under 300), so this stops soon
// whenever the range is long enough to hold a prime.
bool range_holds_a_prime(uint32_t low, uint32_t high) {
  for (uint64_t n = low; n <= high; n++)
    if (is_prime_u32(static_cast<uint32_t>(n))) return true;
  return false;
}

}  // namespace

int settings_check(const run_state* run) {
  const run_settings& s = run->settings;
  const search_settings& search = run->search.settings;
  if (search.input) {
    // The file holds the mode and the terms; a range of n beside it would
    // be silently ignored.
    if (search.nmin != 0 || search.nmax != 0)
      return refuse("-n and -N begin a new sieve, but the input file (-i) holds the terms: "
                    "give one or the other (corvane-apply --n-range cuts a file by n)\n");
  } else {
    if (search.nmax == 0) return refuse("Specify an input file, or a range N0 <= n <= N1 to begin a new sieve.\n");
    const uint32_t nmin = search.nmin < 3 ? 3 : search.nmin;
    if (search.nmax < nmin) return refuse("nmax must not be less than nmin\n");
    if (search.mode == mode_primorial && !range_holds_a_prime(nmin, search.nmax)) {
      fprintf(stderr,
              "No prime n in %u <= n <= %u: primorial terms n#-1 and n#+1 exist only for prime n, "
              "so there is nothing to sieve\n",
              nmin, search.nmax);
      return 1;
    }
  }
  const uint64_t pmin = s.pmin < 3 ? 3 : s.pmin;
  if (s.pmax == 0 ? pmin > largest_pmin_for_default_pmax : pmin >= s.pmax)
    return refuse("Option out of range: pmax must be greater than pmin\n");
  const char* refusal = nullptr;
  if (!kernel_choice_available(search.kernel_choice, &refusal)) {
    fprintf(stderr, "%s\n", refusal);
    return 1;
  }
  if (s.stop_rate > 0 && s.report == 0)
    return refuse("--stop-rate is checked at every status line: it needs a report period (-r) above 0\n");
  return 0;
}

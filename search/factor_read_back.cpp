#include "search/factor_read_back.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/line_reader.h"
#include "base/os_files.h"
#include "search/batch_test.h"
#include "search/factor_line_text.h"
#include "search/terms.h"

namespace {

// The slot of term n, or -1 when n names no term of the search.
int64_t slot_of(const search_state* search, uint32_t n) {
  if (search->settings.mode != mode_primorial) {
    if (n < search->settings.nmin || n > search->settings.nmax) return -1;
    return int64_t(n) - search->settings.nmin;
  }
  // The slots' primes ascend: a binary search among them.
  const uint32_t* primes = search->small_primes + search->first_prime_index;
  uint32_t low = 0, high = search->slot_count;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (primes[middle] < n)
      low = middle + 1;
    else
      high = middle;
  }
  return low < search->slot_count && primes[low] == n ? int64_t(low) : -1;
}

}  // namespace

int64_t clear_factored_terms(search_state* search, const char* file_name, uint64_t from, uint64_t to) {
  if (from >= to) return 0;
  FILE* file = os_fopen(file_name, "r");
  if (!file) {
    fprintf(stderr, "Cannot read factors file `%s': %s\n", file_name, strerror(errno));
    return -1;
  }
  const char mode = mode_char(search->settings.mode);
  int64_t cleared = 0;
  uint64_t start = 0;  // of the line in the reader
  line_reader reader(file);
  std::string text;  // the line with a terminating NUL for the parser
  for (line_read_status status; (status = read_line(&reader)) != line_read_end;) {
    if (status == line_read_error) {
      fprintf(stderr, "Error reading factors file `%s': %s\n", file_name, strerror(errno));
      cleared = -1;
      break;
    }
    const uint64_t end = start + reader.text.size() + (reader.terminated ? 1 : 0);
    const uint64_t line_start = start;
    start = end;
    // A line the run did not write, whole or in part, is not its own.
    if (line_start < from) continue;
    if (end > to) break;
    factor_term term;
    std::string reason;
    text.assign(reader.text);
    int parsed = status == line_read_nul ? -1 : parse_factor_text(text.c_str(), &term, &reason);
    if (parsed > 0) continue;
    if (parsed < 0) {
      fprintf(stderr, "Invalid line %" PRIu64 " in factors file `%s': `%s'\n", reader.number, file_name,
              printable_text(reader.text).c_str());
      cleared = -1;
      break;
    }
    if (term.mode != mode) continue;
    const int64_t slot = slot_of(search, term.n);
    if (slot < 0) continue;
    // Earlier versions could log a prime term as its own factor: such a
    // line removes nothing.
    const uint32_t term_index = uint32_t(slot) + (mode == primorial_char ? search->first_prime_index : search->settings.nmin);
    if (candidate_is_the_term(search, term_index, term.sign, term.p)) continue;
    uint8_t* bits = term.sign < 0 ? search->bitmaps.minus_bits : search->bitmaps.plus_bits;
    if (!bit_is_set(bits, uint32_t(slot))) continue;
    bits[slot >> 3] &= uint8_t(~(1u << (slot & 7)));
    search->remaining_terms--;
    cleared++;
  }
  fclose(file);
  return cleared;
}

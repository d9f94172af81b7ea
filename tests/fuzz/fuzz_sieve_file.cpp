// libFuzzer target: the two-pass ABC sieve-file reader on arbitrary file
// contents, with the mode chosen beforehand or not. A file it accepts must
// give terms consistent with their count, and (for ranges small enough to
// write quickly) come back unchanged through the writer and the reader.
//
// Input: one byte choosing the mode set before reading (none, factorial,
// primorial), then the file's contents.
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "primes/prime_table.h"
#include "search/search_state.h"
#include "search/sieve_file.h"
#include "search/terms.h"

namespace {

std::string input_path, output_path;

// Set bits among the slots of one bitmap, eight bytes at a time, since a
// range may hold 2^31 slots.
uint64_t set_bits(const uint8_t* bits, uint32_t slot_count) {
  const size_t whole_bytes = slot_count / 8;
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 8 <= whole_bytes; i += 8) {
    uint64_t word;
    memcpy(&word, bits + i, sizeof word);
    count += std::popcount(word);
  }
  for (; i < whole_bytes; i++) count += std::popcount(bits[i]);
  // Bits of the last byte beyond the slots carry no meaning.
  if (slot_count % 8) count += std::popcount(uint8_t(bits[whole_bytes] & ((1u << (slot_count % 8)) - 1)));
  return count;
}

uint64_t live_terms(const search_state& search) {
  return set_bits(search.bitmaps.minus_bits, search.slot_count) +
         set_bits(search.bitmaps.plus_bits, search.slot_count);
}

struct read_terms {
  search_mode mode;
  uint32_t nmin, nmax, remaining;
  std::vector<bool> minus, plus;
};

read_terms current_terms(const search_state& search) {
  const search_settings& s = search.settings;
  read_terms terms = {s.mode, s.nmin, s.nmax, search.remaining_terms, {}, {}};
  for (uint32_t slot = 0; slot < search.slot_count; slot++) {
    terms.minus.push_back(bit_is_set(search.bitmaps.minus_bits, slot));
    terms.plus.push_back(bit_is_set(search.bitmaps.plus_bits, slot));
  }
  return terms;
}

bool same_terms(const read_terms& a, const read_terms& b) {
  return a.mode == b.mode && a.nmin == b.nmin && a.nmax == b.nmax && a.remaining == b.remaining &&
         a.minus == b.minus && a.plus == b.plus;
}

void write_input(const uint8_t* data, size_t size) {
  FILE* file = fopen(input_path.c_str(), "w");
  if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader's and writer's lines are expected; the sanitizers report on
  // the descriptor itself and stay visible.
  stderr = fopen("/dev/null", "w");
  stdout = fopen("/dev/null", "w");
  // tmpfs when there is one, so that the writer's syncs cost nothing.
  std::string directory = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string stem = directory + "/corvane-fuzz-" + std::to_string(getpid());
  input_path = stem + "-in.txt";
  output_path = stem + "-out.txt";
  atexit([] {
    unlink(input_path.c_str());
    unlink(output_path.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const search_mode preset = static_cast<search_mode>(data[0] % 3);
  write_input(data + 1, size - 1);
  search_state search;
  search.extend_small_primes = prime_table_extend;
  search.settings.mode = preset;
  int code = read_sieve_file(&search, input_path.c_str());
  if (code != sieve_file_ok) {
    if (search.bitmaps.minus_bits || search.bitmaps.plus_bits || code < 0 || code > sieve_file_read_error)
      abort();
    return 0;
  }
  const search_settings& s = search.settings;
  if (s.mode == mode_unset || s.nmax < s.nmin || s.nmax > largest_term_n) abort();
  if (preset != mode_unset && s.mode != preset) abort();
  if (live_terms(search) != search.remaining_terms) abort();

  if (search.slot_count <= (1u << 20)) {
    read_terms first = current_terms(search);
    if (write_sieve_file(&search, output_path.c_str()) != 0) abort();
    terms_free(&search);
    search_state again;
    again.extend_small_primes = prime_table_extend;
    again.settings.mode = first.mode;
    if (read_sieve_file(&again, output_path.c_str()) != sieve_file_ok) abort();
    if (!same_terms(first, current_terms(again))) abort();
    terms_free(&again);
    unlink(output_path.c_str());
  }
  terms_free(&search);
  return 0;
}

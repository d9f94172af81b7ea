/*
 * Puts the run's file names in a table and compares them pairwise, stopping at the first pair
 * where at least one is written and both names reach the same file.
 */
#include "driver/run_files.h"

#include <cctype>
#include <cstdio>

#include "base/file_names.h"
#include "base/os_files.h"
#include "base/same_file.h"
#include "driver/checkpoint.h"
#include "search/search_settings.h"

namespace {

struct named_file {
  const char* role;
  const char* name;  // nullptr when the run has none
  bool written;
};

// A failed lookup answers false, so it never excuses a pair.
bool is_character_device(const char* name) {
  os_file_status info;
  return os_status(name, &info) == 0 && info.kind == os_file_character_device;
}

}  // namespace

int check_distinct_files(const run_state* run) {
  const search_settings& search = run->search.settings;
  // The order matters: the loop below exempts the pair 0 and 1, so input and output must stay the
  // first two rows.
  const named_file files[] = {
      {"input", search.input, false},
      {"output", search.output, true},
      {"factors", search.factors ? search.factors : default_factors_file_name, true},
      {"checkpoint", checkpoint_file_name, true},
      {"lock", checkpoint_lock_file_name, true},
      {"configuration", config_file_name, false},
  };
  const size_t count = sizeof files / sizeof files[0];
  for (size_t i = 0; i < count; i++) {
    for (size_t j = i + 1; j < count; j++) {
      const named_file &first = files[i], &second = files[j];
      if (!first.name || !second.name || !(first.written || second.written)) continue;
      // A sieve file read and written back is the one pair allowed.
      if (i == 0 && j == 1) continue;
      if (!same_file(first.name, second.name) || is_character_device(first.name)) continue;
      // Only the first role is capitalized, by printing its first letter apart: "input" becomes
      // "Input".
      fprintf(stderr, "%c%s file `%s' and %s file `%s' are the same file; not started\n", toupper(first.role[0]),
              first.role + 1, first.name, second.role, second.name);
      return 1;
    }
  }
  return -1;
}

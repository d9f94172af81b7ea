// A resumed run's factor lines read back: the terms named by its own
// lines are cleared, nothing else, and a malformed line is an error that
// names it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "primes/prime_table.h"
#include "search/factor_read_back.h"
#include "search/terms.h"
#include "support/stream_capture.h"
#include "support/temp_files.h"

namespace {

struct read_back_case {
  const char* name;
  search_mode mode;
  uint32_t nmin, nmax;
  std::string before, own, after;  // the file: lines before the run, the run's own, lines past the checkpoint
  int64_t cleared;                 // or -1
  std::string cleared_terms;       // "n sign" of each slot cleared, in slot order
  std::string message;
};

// The terms no longer live, as "1001+1 1002-1".
std::string cleared_terms(const search_state& search) {
  std::string text;
  for (uint32_t slot = 0; slot < search.slot_count; slot++) {
    for (int sign : {-1, +1}) {
      const uint8_t* bits = sign < 0 ? search.bitmaps.minus_bits : search.bitmaps.plus_bits;
      if (bit_is_set(bits, slot)) continue;
      if (!text.empty()) text += ' ';
      text += std::to_string(slot_n(&search, slot)) + (sign < 0 ? "-1" : "+1");
    }
  }
  return text;
}

TEST(factor_read_back, clears_exactly_the_terms_of_the_runs_own_lines) {
  const read_back_case cases[] = {
      {"factorial", mode_factorial, 1000, 1002, "7 | 1000!-1\n",
       "11 | 1001!+1\n\n13 | 1001#+1\n17 | 999!-1\n19 | 1002!-1\n23 | 1001!+1\n", "29 | 1002!+1\n", 2,
       "1001+1 1002-1", ""},
      {"primorial", mode_primorial, 1000, 1020, "7 | 1009#-1\n", "29 | 1013#-1\n31 | 1015#+1\n37 | 1019!+1\n",
       "41 | 1019#+1\n", 1, "1013-1", ""},
      {"with blanks and a carriage return", mode_factorial, 1000, 1002, "", " 11 |1001!+1 \r\n", "", 1, "1001+1",
       ""},
      {"nothing of its own", mode_factorial, 1000, 1002, "7 | 1000!-1\n", "", "11 | 1001!+1\n", 0, "", ""},
      {"a malformed line of its own", mode_factorial, 1000, 1002, "7 | 1000!-1\n", "11 | 1001!+1\n13 | 1002!*1\n",
       "", -1, "1001+1", "Invalid line 3 in factors file `factors.txt': `13 | 1002!*1'\n"},
      {"a NUL in a line of its own", mode_factorial, 1000, 1002, "", std::string("11 | 10\0""01!+1\n", 14), "", -1,
       "", "Invalid line 1 in factors file `factors.txt': `11 | 10\\x0001!+1'\n"},
      // An earlier version's line naming a prime term as its own factor.
      {"a factorial prime term named as its own factor", mode_factorial, 3, 12, "",
       "7 | 3!+1\n5 | 4!+1\n479001599 | 12!-1\n", "", 1, "4+1", ""},
      {"a primorial prime term named as its own factor", mode_primorial, 3, 13, "", "30029 | 13#-1\n59 | 13#+1\n",
       "", 1, "13+1", ""},
      // Cut off by the resume, or past its checkpoint: not its own.
      {"a malformed line past the checkpoint", mode_factorial, 1000, 1002, "", "11 | 1001!+1\n", "13 | 1002!*1\n", 1,
       "1001+1", ""},
      {"a half line at the checkpoint", mode_factorial, 1000, 1002, "", "11 | 1001!+1\n13 | 10", "02!-1\n", 1,
       "1001+1", ""},
  };
  temp_dir dir;
  const std::string file = dir.file("factors.txt");
  for (const read_back_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<search_state> search;
    search.emplace();
    search->extend_small_primes = prime_table_extend;
    search->settings.mode = c.mode;
    search->settings.nmin = c.nmin;
    search->settings.nmax = c.nmax;
    terms_allocate(&*search, 0xFF);
    search->remaining_terms = 2 * search->slot_count;
    const uint32_t all = search->remaining_terms;
    write_file(file, c.before + c.own + c.after);
    // The run's own lines as a resume sees them: from the file's length at
    // its start to that at the checkpoint.
    const uint64_t from = c.before.size(), to = c.before.size() + c.own.size();
    stream_capture err(stderr);
    const int64_t cleared = clear_factored_terms(&*search, file.c_str(), from, to);
    const std::string message = err.finish();
    EXPECT_EQ(cleared, c.cleared);
    // The message names the file as it was given.
    std::string expected = c.message;
    if (size_t at = expected.find("`factors.txt'"); at != std::string::npos) expected.replace(at, 13, "`" + file + "'");
    EXPECT_EQ(message, expected);
    EXPECT_EQ(cleared_terms(*search), c.cleared_terms);
    if (cleared >= 0) {
      EXPECT_EQ(search->remaining_terms, all - uint32_t(cleared));
    }
    terms_free(&*search);
  }
}

TEST(factor_read_back, a_file_that_cannot_be_read_is_an_error_when_lines_are_due) {
  temp_dir dir;
  search_state search;
  search.settings.mode = mode_factorial;
  search.settings.nmin = 1000;
  search.settings.nmax = 1002;
  terms_allocate(&search, 0xFF);
  const std::string missing = dir.file("missing.txt");
  EXPECT_EQ(clear_factored_terms(&search, missing.c_str(), 0, 0), 0);
  stream_capture err(stderr);
  EXPECT_EQ(clear_factored_terms(&search, missing.c_str(), 0, 10), -1);
  EXPECT_EQ(err.finish(), "Cannot read factors file `" + missing + "': No such file or directory\n");
  terms_free(&search);
}

}  // namespace

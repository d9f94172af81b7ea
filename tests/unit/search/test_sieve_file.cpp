// The terms of the search: start from a range, the ABC reader and writer,
// the checkpoint hooks and the summary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "primes/prime_table.h"
#include "search/sieve_file.h"
#include "base/file_hash.h"
#include "search/search_start.h"
#include "search/terms.h"
#include "support/directory_entries.h"
#ifndef _WIN32
#include "support/file_size_limit.h"
#endif
#include "support/temp_files.h"
#include "support/term_reference.h"

using namespace std::string_literals;

namespace {

// The result is cut at 4095 characters plus the closing NUL, so a longer path would make a
// comparison fail. The format comes from the tables below and takes the name at its one %s.
std::string format_with(const char* format, const std::string& name) {
  char text[4096];
  snprintf(text, sizeof text, format, name.c_str());
  return text;
}

// Fixture for all the tests of this file. A test fills search->settings or puts an input file,
// runs one call between begin_capture and end_capture, then checks the state, the captured text
// and the files in dir. GoogleTest builds a new object for each test, so the state, pmax and the
// folder are not shared between tests, only between the cases of one loop.
class terms_test : public ::testing::Test {
 protected:
  temp_dir dir;
  // Members, because the settings are given c_str() pointers into these strings: the text has to
  // stay in place and unchanged for as long as the search uses it.
  std::string input_name, output_name;
  std::string out, err;

  // The search's state, made afresh for each case, and the pmax it starts for.
  std::optional<search_state> search;
  // Handed to search_start by start() as it stands. A value set in a loop stays for the following
  // cases, since fresh_search does not touch it.
  uint64_t pmax = 0;
  // Frees the old terms first, because emplace throws away the state that points to them. The
  // optional is empty only on the first call, from SetUp. Some cases have already freed their
  // terms, or failed before they had any, so terms_free has to accept a state without terms.
  void fresh_search() {
    if (search) terms_free(&*search);
    search.emplace();
    // Each new state needs the hook again. It has to be in place before a read or a start, as a
    // primorial's slots are primes.
    search->extend_small_primes = prime_table_extend;
  }

  void SetUp() override { fresh_search(); }
  // Runs after a failed ASSERT too, so a test may leave early without freeing its terms.
  void TearDown() override { terms_free(&*search); }

  std::string put(const std::string& name, const std::string& text) {
    write_file(dir.file(name), text);
    return dir.file(name);
  }

  // GoogleTest allows one open capture per stream, so each call has to be matched by end_capture
  // before the next one.
  void begin_capture() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  // Fetching the text also closes the capture. Both strings are replaced, so out and err describe
  // the last captured call alone, and a test must check them before it captures again.
  void end_capture() {
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }

  // Reads into the present state without making a new one: a mode set beforehand counts as the
  // chosen mode, and a second read in the same test meets what the first one left.
  int read(const std::string& path) {
    begin_capture();
    int code = read_sieve_file(&*search, path.c_str());
    end_capture();
    return code;
  }

  // Drops the status of search_start. Tests that expect a failure, or check the status, call
  // search_start themselves.
  void start() {
    begin_capture();
    search_start(&*search, pmax);
    end_capture();
  }

  // The live terms in slot order, -1 before +1, from the bitmaps alone.
  std::vector<term_key> live_terms() const {
    // Leaves remaining_terms out of it, so that a test can compare count and bitmaps as two
    // separate results. Slots ascend in n, which gives the same order as the written file: 5 -1, 7
    // -1, 7 +1, 10 +1.
    std::vector<term_key> terms;
    for (uint32_t slot = 0; slot < search->slot_count; slot++) {
      if (bit_is_set(search->bitmaps.minus_bits, slot)) terms.push_back({slot_n(&*search, slot), -1});
      if (bit_is_set(search->bitmaps.plus_bits, slot)) terms.push_back({slot_n(&*search, slot), +1});
    }
    return terms;
  }

  // Takes a term out as a found factor would: bit and count go down together, because
  // write_sieve_file reports a fault when they disagree. The term must be live, since the count
  // drops even if the bit was already clear.
  void clear_term(uint32_t slot, int sign) {
    uint8_t* bits = sign < 0 ? search->bitmaps.minus_bits : search->bitmaps.plus_bits;
    // Eight slots to a byte, lowest bit first: slot 10 is bit 2 of byte 1, so that byte is masked
    // with 0xFB.
    bits[slot / 8] &= uint8_t(~(1u << (slot % 8)));
    search->remaining_terms--;
  }
};

// ---- start from a range of n

struct range_case {
  // The range as set before the start; expected_nmin is what the start makes of it, for example 0
  // becomes 3.
  uint32_t nmin, nmax;
  search_mode mode;
  // A factorial has a slot for each n, so 3 to 10 gives 8. A primorial has one for each prime: 10
  // to 30 holds 11, 13, 17, 19, 23 and 29, so 6 slots. first_index counts the odd primes below the
  // range from 3 as index 0, here 3, 5 and 7, so 3. From 24 to 28 there is no prime: 0 slots, with
  // 8 odd primes before it.
  uint32_t expected_nmin, slots, first_index;
  const char* init_line;
  // What stderr must begin with; empty where the row makes no demand on the beginning.
  const char* error_text;
};

TEST_F(terms_test, a_range_of_n_makes_every_term_of_its_slots_live) {
  const range_case cases[] = {
      {0, 10, mode_factorial, 3, 8, 0, "factorial sieve initialized: 3 <= n <= 10\n", ""},
      {7, 7, mode_factorial, 7, 1, 0, "factorial sieve initialized: 7 <= n <= 7\n", ""},
      {5, 20, mode_unset, 5, 16, 0, "factorial sieve initialized: 5 <= n <= 20\n",
       "No mode selected, using factorial\n"},
      {0, 30, mode_primorial, 3, 9, 0, "primorial sieve initialized: 3 <= n <= 30\n", ""},
      {10, 30, mode_primorial, 10, 6, 3, "primorial sieve initialized: 10 <= n <= 30\n", ""},
      {24, 28, mode_primorial, 24, 0, 8, "primorial sieve initialized: 24 <= n <= 28\n", ""},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.init_line);
    fresh_search();
    search->settings.nmin = c.nmin;
    search->settings.nmax = c.nmax;
    search->settings.mode = c.mode;
    start();
    EXPECT_EQ(search->settings.nmin, c.expected_nmin);
    EXPECT_EQ(search->slot_count, c.slots);
    // Both signs of each slot start live: 8 slots make 16 terms.
    EXPECT_EQ(search->remaining_terms, 2 * c.slots);
    EXPECT_EQ(search->factors_found, 0u);
    bool primorial = search->settings.mode == mode_primorial;
    EXPECT_EQ(live_terms(), reference_terms(primorial, c.expected_nmin, c.nmax));
    if (primorial) {
      EXPECT_EQ(search->first_prime_index, c.first_index);
    }
    // The name used when the settings give none; the next test covers a name that was given.
    EXPECT_STREQ(search->settings.factors, "cvfactors.txt");
    // All of it goes to stderr: the mode's note, choose_kernels' line, and
    // the initialised line at the end.
    EXPECT_EQ(out, "");
    // Has to stop the test here: with a shorter err the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(err.size(), strlen(c.init_line));
    EXPECT_EQ(err.substr(err.size() - strlen(c.init_line)), c.init_line);
    // rfind from position 0 tests for a prefix. An empty error_text matches any output.
    EXPECT_EQ(err.rfind(c.error_text, 0), 0u) << err;
    terms_free(&*search);
  }
}

TEST_F(terms_test, a_named_factors_file_is_kept) {
  search->settings.nmax = 5;
  search->settings.factors = "mine.txt";
  start();
  EXPECT_STREQ(search->settings.factors, "mine.txt");
}

struct start_failure {
  const char* what;
  uint64_t pmax;
  uint32_t nmin, nmax;
  const char* message;
};

// 2^62 itself is the first value refused; the next test takes the one below it. The comparison is
// with the whole of stderr, so no initialised line may follow the message.
TEST_F(terms_test, start_up_errors_return_1_after_their_message) {
  const start_failure cases[] = {
      {"pmax 2^62", uint64_t{1} << 62, 3, 100, "pmax < 2^62 required for x86 version.\n"},
  };
  for (const start_failure& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_search();
    search->settings.nmin = c.nmin;
    search->settings.nmax = c.nmax;
    search->settings.mode = mode_factorial;
    begin_capture();
    const int status = search_start(&*search, c.pmax);
    end_capture();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, c.message);
  }
}

TEST_F(terms_test, pmax_just_below_2_to_62_is_accepted) {
  pmax = (uint64_t{1} << 62) - 1;
  search->settings.nmax = 4;
  start();
  // Up to nmax 4 there are n = 3 and n = 4, with two signs each.
  EXPECT_EQ(search->remaining_terms, 4u);
}

TEST_F(terms_test, an_input_file_that_fails_ends_the_start_with_status_1) {
  input_name = put("in.txt", "ABC $a!+$b\n5 +1\n-3 +1\n");
  search->settings.input = input_name.c_str();
  begin_capture();
  const int status = search_start(&*search, pmax);
  end_capture();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, format_with("Invalid line 3 in `%s': `-3 +1'\n", input_name));
  EXPECT_EQ(search->bitmaps.plus_bits, nullptr);
}

// ---- reading

struct read_failure {
  // Not the same as an empty text: without a file the open fails, while an empty file opens and
  // fails on its header.
  std::optional<std::string> file_text;  // none: no such file
  // The mode set before the read. With mode_unset either header is accepted; otherwise the header
  // has to agree with it.
  search_mode chosen;
  int code;
  const char* message;  // %s: the file name
};

// Every line must be whole and well formed: the text after a bad line is
// never silently dropped, and the message quotes the line as written, not
// as converted.
TEST_F(terms_test, each_faulty_input_file_gets_its_one_message_and_code) {
  const std::string header = "ABC $a!+$b\n";
  // Rows with a NUL use the s suffix, because a plain literal would end at the NUL and test a
  // shorter text. A term has to be whole on its own line, so "5" followed by "+1" on the next is
  // refused at the 5. The first n too large is 2147483648, which is 2^31; one less is read in the
  // table of good files. Terms that all have n = 0 give sieve_file_no_terms, unlike a header
  // alone.
  const read_failure cases[] = {
      {std::nullopt, mode_unset, sieve_file_cannot_open, "Cannot open input file `%s': No such file or directory\n"},
      {"", mode_unset, sieve_file_invalid_header, "Invalid header in input file `%s'\n"},
      {" ABC $a!+$b\n3 +1\n", mode_unset, sieve_file_invalid_header, "Invalid header in input file `%s'\n"},
      {"ABC $a!+$c\n3 +1\n", mode_unset, sieve_file_invalid_header, "Invalid header in input file `%s'\n"},
      {"ABC $a?+$b\n3 +1\n", mode_unset, sieve_file_invalid_header, "Invalid header in input file `%s'\n"},
      {"ABC $a!-$b\n3 +1\n", mode_unset, sieve_file_invalid_header, "Invalid header in input file `%s'\n"},
      {"ABC $a!+$b\0\n3 +1\n"s, mode_unset, sieve_file_invalid_header, "Invalid header in input file `%s'\n"},
      {"ABC $a!+$b\n3 +1\n", mode_primorial, sieve_file_mode_mismatch,
       "Primorial mode selected but input file `%s' is factorial\n"},
      {"ABC $a#+$b\n3 +1\n", mode_factorial, sieve_file_mode_mismatch,
       "Factorial mode selected but input file `%s' is primorial\n"},
      {header + "0 +1\n0 -1\n", mode_unset, sieve_file_no_terms, "Invalid input file `%s'\n"},
      // Malformed lines.
      {header + "start\n5 +1\n", mode_unset, sieve_file_invalid_line, "Invalid line 2 in `%s': `start'\n"},
      {header + "3 +1\n4 2\n", mode_unset, sieve_file_invalid_line, "Invalid line 3 in `%s': `4 2'\n"},
      {header + "3 0\n", mode_unset, sieve_file_invalid_line, "Invalid line 2 in `%s': `3 0'\n"},
      {header + "3 -1\n3 -99999999999\n", mode_unset, sieve_file_invalid_line,
       "Invalid line 3 in `%s': `3 -99999999999'\n"},
      {header + "151 +1x\n", mode_unset, sieve_file_invalid_line, "Invalid line 2 in `%s': `151 +1x'\n"},
      {header + "151x +1\n", mode_unset, sieve_file_invalid_line, "Invalid line 2 in `%s': `151x +1'\n"},
      {header + "+5 +1\n", mode_unset, sieve_file_invalid_line, "Invalid line 2 in `%s': `+5 +1'\n"},
      {header + "5 +1 6\n7 -1\n", mode_unset, sieve_file_invalid_line, "Invalid line 2 in `%s': `5 +1 6'\n"},
      {header + "5\n+1\n", mode_unset, sieve_file_invalid_line, "Invalid line 2 in `%s': `5'\n"},
      // A last line cut short, in its n or after it.
      {header + "3 +1\n1234", mode_unset, sieve_file_invalid_line, "Invalid line 3 in `%s': `1234'\n"},
      {header + "3 +1\n1234 -", mode_unset, sieve_file_invalid_line, "Invalid line 3 in `%s': `1234 -'\n"},
      // Binary bytes and a NUL: quoted byte by byte.
      {header + "3 +1\n\xff\xfe\x01 +1\n", mode_unset, sieve_file_invalid_line,
       "Invalid line 3 in `%s': `\\xff\\xfe\\x01 +1'\n"},
      {header + "3 +1\n5\0 +1\n"s, mode_unset, sieve_file_invalid_line, "Invalid line 3 in `%s': `5\\x00 +1'\n"},
      {header + std::string(100, '7') + " +1\n", mode_unset, sieve_file_invalid_line,
       "Invalid line 2 in `%s': `77777777777777777777777777777777777777777777777777777777777777777777777777777777...'\n"},
      // n the terms cannot hold, refused in the first pass.
      {header + "3 +1\n2147483648 +1\n", mode_unset, sieve_file_invalid_line,
       "Invalid line 3 in `%s': `2147483648 +1'\n"},
      {header + "3 +1\n4294967296 -1\n", mode_unset, sieve_file_invalid_line,
       "Invalid line 3 in `%s': `4294967296 -1'\n"},
      {header + "3 +1\n99999999999999999999999 -1\n", mode_unset, sieve_file_invalid_line,
       "Invalid line 3 in `%s': `99999999999999999999999 -1'\n"},
      {header + "-5 +1\n", mode_unset, sieve_file_invalid_line, "Invalid line 2 in `%s': `-5 +1'\n"},
      {header + "-2147483649 +1\n", mode_unset, sieve_file_invalid_line, "Invalid line 2 in `%s': `-2147483649 +1'\n"},
      {"ABC $a#+$b\n5 +1\n9 -1\n", mode_unset, sieve_file_non_prime, "non-prime 9 in input file `%s' on line 3\n"},
      {"ABC $a#+$b\n7 +1\n5 -1\n", mode_unset, sieve_file_non_prime, "non-prime 5 in input file `%s' on line 3\n"},
      {"ABC $a#+$b\n2 +1\n3 +1\n", mode_unset, sieve_file_non_prime, "non-prime 2 in input file `%s' on line 2\n"},
      {"ABC $a#+$b\n3 +1\n1 +1\n", mode_unset, sieve_file_non_prime, "non-prime 1 in input file `%s' on line 3\n"},
  };
  int index = 0;
  for (const read_failure& c : cases) {
    // A new name for each row, so that the row without a file cannot find one left by another row.
    std::string name = "in" + std::to_string(index++) + ".txt";
    std::string path = c.file_text ? put(name, *c.file_text) : dir.file(name);
    SCOPED_TRACE(c.file_text ? *c.file_text : "(no file)");
    fresh_search();
    search->settings.mode = c.chosen;
    EXPECT_EQ(read(path), c.code);
    EXPECT_EQ(err, format_with(c.message, path));
    EXPECT_EQ(out, "");
    // Many rows hold a good term before the bad line; even then a failed read leaves no bitmaps.
    EXPECT_EQ(search->bitmaps.minus_bits, nullptr);
    EXPECT_EQ(search->bitmaps.plus_bits, nullptr);
  }
}

// A header and no term, as a run that removed every term writes, is a sieve
// of nothing: read without a message, and the search says there is nothing
// to sieve instead of starting.
TEST_F(terms_test, a_header_alone_is_a_sieve_of_nothing) {
  const struct {
    const char* text;
    // The mode chosen before the read, and the one expected after it, which comes from the header
    // if none was chosen.
    search_mode chosen, mode;
  } cases[] = {
      {"ABC $a!+$b\n", mode_unset, mode_factorial},
      {"ABC $a#+$b\r\n\n \t\n", mode_unset, mode_primorial},
      {"ABC $a!+$b", mode_factorial, mode_factorial},
      {"ABC $a#+$b\n", mode_primorial, mode_primorial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = put("empty.txt", c.text);
    fresh_search();
    search->settings.mode = c.chosen;
    // A code of its own, so that a caller can tell an empty sieve from both a good read and a
    // faulty file.
    EXPECT_EQ(read(path), sieve_file_empty);
    EXPECT_EQ(out + err, "");
    EXPECT_EQ(search->settings.mode, c.mode);
    EXPECT_EQ(search->slot_count, 0u);
    EXPECT_EQ(search->remaining_terms, 0u);
    EXPECT_EQ(search->bitmaps.minus_bits, nullptr);

    // The same file again, now through search_start: it reports the empty sieve and returns 0, as
    // this is no failure.
    fresh_search();
    search->settings.mode = c.chosen;
    search->settings.input = path.c_str();
    pmax = 2000000;
    begin_capture();
    EXPECT_EQ(search_start(&*search, pmax), 0);
    end_capture();
    EXPECT_EQ(err, "Input file `" + path + "' holds no terms: nothing to sieve\n");
    EXPECT_EQ(out, "");
  }
}

// A directory opens for reading but cannot be read: a read error, not a
// bad header.
TEST_F(terms_test, an_unreadable_input_is_a_read_error) {
  ASSERT_EQ(make_directory(dir.file("d").c_str()), 0);
  EXPECT_EQ(read(dir.file("d")), sieve_file_read_error);
  EXPECT_EQ(err, format_with("Error reading input file `%s': Is a directory\n", dir.file("d")));
  EXPECT_EQ(search->bitmaps.minus_bits, nullptr);
}

struct read_success {
  const char* what;
  const char* file_text;
  search_mode mode;
  // Expected after the read, as the smallest and largest n in the file. The row with the largest n
  // therefore has a single slot, for all that n is 2147483647.
  uint32_t nmin, nmax;
  std::vector<term_key> live;
  const char* message;
};

// Unlike a start from a range, which raises nmin to 3, a file keeps its smaller n. Repeated terms
// count once: the first file has five lines and four terms.
TEST_F(terms_test, a_good_input_file_fixes_mode_range_and_live_terms) {
  const read_success cases[] = {
      {"unsorted, repeated, either sign first", "ABC $a!+$b\n10 +1\n5 -1\n7 +1\n5 -1\n7 -1\n", mode_factorial, 5, 10,
       {{5, -1}, {7, -1}, {7, +1}, {10, +1}}, "Read 4 terms from input file `%s'\n"},
      {"blank lines, several terms on a line, tabs", "ABC $a!+$b\n\n5 -1\t6 +1\n \n  7 -1  \n", mode_factorial, 5, 7,
       {{5, -1}, {6, +1}, {7, -1}}, "Read 3 terms from input file `%s'\n"},
      {"n below 3 kept", "ABC $a!+$b\n1 -1\n2 +1\n4 +1\n", mode_factorial, 1, 4, {{1, -1}, {2, +1}, {4, +1}},
       "Read 3 terms from input file `%s'\n"},
      {"CRLF, trailing header text, sign 1", "ABC $a!+$b sieved to 1e9\r\n3 1\r\n3 -1\r\n", mode_factorial, 3, 3,
       {{3, -1}, {3, +1}}, "Read 2 terms from input file `%s'\n"},
      {"no blank before $a, one term", "ABC$a!+$b\n3 -1", mode_factorial, 3, 3, {{3, -1}},
       "Read 1 term from input file `%s'\n"},
      {"largest n", "ABC $a!+$b\n2147483647 +1\n", mode_factorial, 2147483647, 2147483647, {{2147483647, +1}},
       "Read 1 term from input file `%s'\n"},
      {"primorial", "ABC $a#+$b\n5 +1\n5 -1\n7 -1\n13 +1\n13 +1\n", mode_primorial, 5, 13,
       {{5, -1}, {5, +1}, {7, -1}, {13, +1}}, "Read 4 terms from input file `%s'\n"},
  };
  int index = 0;
  for (const read_success& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = put("good" + std::to_string(index++) + ".txt", c.file_text);
    fresh_search();
    // Ends the test on a failed read, since the checks below look into slots and bitmaps; the
    // reader's own message is shown with the failure.
    ASSERT_EQ(read(path), sieve_file_ok) << err;
    EXPECT_EQ(search->settings.mode, c.mode);
    EXPECT_EQ(search->settings.nmin, c.nmin);
    EXPECT_EQ(search->settings.nmax, c.nmax);
    EXPECT_EQ(live_terms(), c.live);
    // Checked apart from the bitmaps: a repeated line sets the same bit twice and must not be
    // counted twice.
    EXPECT_EQ(search->remaining_terms, c.live.size());
    EXPECT_EQ(err, format_with(c.message, path));
    EXPECT_EQ(out, "");
  }
}

// The primes between the two that were read get slots too, with both of their bits clear.
TEST_F(terms_test, primorial_slots_are_the_primes_of_the_read_range) {
  ASSERT_EQ(read(put("p.txt", "ABC $a#+$b\n11 -1\n29 +1\n")), sieve_file_ok) << err;
  EXPECT_EQ(search->first_prime_index, 3u);  // 3 5 7 | 11
  // One past the last prime: 29 has index 8, so the end is 9 and there are 9 - 3 = 6 slots.
  EXPECT_EQ(search->end_prime_index, 9u);    // 11 13 17 19 23 29
  EXPECT_EQ(search->slot_count, 6u);
  EXPECT_EQ(live_terms(), (std::vector<term_key>{{11, -1}, {29, +1}}));
}

// ---- writing

TEST_F(terms_test, writing_gives_the_live_terms_in_ascending_order) {
  std::string path = put("in.txt", "ABC $a!+$b\n10 +1\n5 -1\n1 +1\n7 +1\n7 -1\n");
  ASSERT_EQ(read(path), sieve_file_ok);
  std::string written = dir.file("out.txt");
  begin_capture();
  ASSERT_EQ(write_sieve_file(&*search, written.c_str()), 0);
  end_capture();
  EXPECT_EQ(read_file(written), "ABC $a!+$b\n1 +1\n5 -1\n7 -1\n7 +1\n10 +1\n");
  EXPECT_EQ(err, format_with("Wrote 5 terms to output file `%s'\n", written));
  // Read back, the same terms.
  std::vector<term_key> before = live_terms();
  // Reads into the state that was just written, replacing its terms, so the list to compare with
  // had to be taken first.
  ASSERT_EQ(read(written), sieve_file_ok);
  EXPECT_EQ(live_terms(), before);
}

TEST_F(terms_test, the_output_may_replace_the_input_file_and_its_hash_is_known_before) {
  input_name = put("sieve.txt", "ABC $a#+$b\n5 -1\n7 +1\n7 -1\n13 +1\n");
  // Input and output are one path: the terms must come from the state in memory by the time the
  // file is replaced.
  search->settings.input = search->settings.output = input_name.c_str();
  start();
  // The range starts at 5, so slot 0 is 5 and slot 1 is 7.
  clear_term(1, +1);  // 7#+1
  const std::string after = "ABC $a#+$b\n5 -1\n7 -1\n13 +1\n";
  // Worked out from the state while the file still holds the old text; it must equal the hash of
  // the bytes written afterwards.
  const uint64_t announced = sieve_file_hash(&*search);
  EXPECT_EQ(announced, content_hash_step(content_hash_start, after.data(), after.size()));
  begin_capture();
  EXPECT_EQ(write_sieve_file(&*search, input_name.c_str()), 0);
  end_capture();
  EXPECT_EQ(read_file(input_name), after);
  uint64_t hash = 0;
  EXPECT_EQ(hash_file(input_name.c_str(), &hash), 0);
  EXPECT_EQ(hash, announced);
  EXPECT_EQ(err, format_with("Wrote 3 terms to output file `%s'\n", input_name));
  // The one name left shows that the write leaves no temporary file beside the output.
  EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{"sieve.txt"});
}

// 64-bit FNV-1a, known answers from its published test vectors.
TEST_F(terms_test, the_content_hash_is_fnv_1a) {
  // An empty piece returns the running value unchanged, here the FNV offset basis.
  EXPECT_EQ(content_hash_step(content_hash_start, "", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(content_hash_step(content_hash_start, "a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(content_hash_step(content_hash_start, "foobar", 6), 0x85944171f73967e8ull);
  // In pieces as at once.
  EXPECT_EQ(content_hash_step(content_hash_step(content_hash_start, "foo", 3), "bar", 3), 0x85944171f73967e8ull);
  uint64_t hash = 0;
  EXPECT_EQ(hash_file(put("f.txt", "foobar").c_str(), &hash), 0);
  EXPECT_EQ(hash, 0x85944171f73967e8ull);
  // The error number is the return value itself, and 0 means success.
  EXPECT_EQ(hash_file(dir.file("missing").c_str(), &hash), ENOENT);
}

// No prime lies between 24 and 28, so there are no slots. That is still a valid sieve, and the
// header it writes is the kind of file that reads back as sieve_file_empty.
TEST_F(terms_test, an_empty_primorial_range_writes_only_the_header) {
  search->settings.nmin = 24;
  search->settings.nmax = 28;
  search->settings.mode = mode_primorial;
  output_name = dir.file("out.txt");
  start();
  begin_capture();
  EXPECT_EQ(write_sieve_file(&*search, output_name.c_str()), 0);
  end_capture();
  EXPECT_EQ(read_file(output_name), "ABC $a#+$b\n");
  EXPECT_EQ(err, format_with("Wrote 0 terms to output file `%s'\n", output_name));
}

#ifndef _WIN32  // links, /dev/full and file-size limits are Linux's
TEST_F(terms_test, a_symbolic_link_as_output_keeps_pointing_at_the_new_file) {
  search->settings.nmax = 3;
  start();
  std::string target = put("real.txt", "old\n");
  std::string link = dir.file("link.txt");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // An unusual mode, so that the check below shows the new file taking over the old one's
  // permissions.
  chmod(target.c_str(), 0640);
  begin_capture();
  EXPECT_EQ(write_sieve_file(&*search, link.c_str()), 0);
  end_capture();
  struct stat link_stat, target_stat;
  // lstat looks at the link itself, while stat further down follows it to the target.
  ASSERT_EQ(lstat(link.c_str(), &link_stat), 0);
  EXPECT_TRUE(S_ISLNK(link_stat.st_mode));
  EXPECT_EQ(read_file(target), "ABC $a!+$b\n3 -1\n3 +1\n");
  ASSERT_EQ(stat(target.c_str(), &target_stat), 0);
  EXPECT_EQ(target_stat.st_mode & 0777, 0640u);
  EXPECT_EQ(err, format_with("Wrote 2 terms to output file `%s'\n", link));
}
#endif

// A place that cannot be created even by root: a path through a regular file,
// or a directory where the file should be.
TEST_F(terms_test, an_output_file_that_cannot_be_created_is_reported_and_not_claimed) {
  search->settings.nmax = 5;
  start();
  put("plain", "x");
  make_directory(dir.file("folder").c_str());
  const std::pair<std::string, const char*> cases[] = {{dir.file("plain/out.txt"), "Not a directory"},
                                                       {dir.file("folder"), "Is a directory"}};
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    begin_capture();
    EXPECT_NE(write_sieve_file(&*search, path.c_str()), 0);
    end_capture();
    EXPECT_EQ(err, "Cannot open output file `" + path + "': " + reason + "\n");
    EXPECT_EQ(out, "");
  }
  // Just the two entries made by the test: a failed open leaves nothing new.
  EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"folder", "plain"}));
}

#ifndef _WIN32  // links, /dev/full and file-size limits are Linux's
// /dev/full opens normally and refuses the data with ENOSPC, so this is the "Cannot write" message
// and not the "Cannot open" one.
TEST_F(terms_test, a_device_that_refuses_the_writes_is_reported) {
  search->settings.nmax = 5;
  start();
  begin_capture();
  EXPECT_NE(write_sieve_file(&*search, "/dev/full"), 0);
  end_capture();
  EXPECT_EQ(err, "Cannot write output file `/dev/full': No space left on device\n");
  EXPECT_EQ(out, "");
}
#endif

// The file-size limit makes writes to a regular file fail, for root too.
#ifndef _WIN32  // links, /dev/full and file-size limits are Linux's
TEST_F(terms_test, a_failed_write_keeps_the_old_file_and_leaves_no_temporary) {
  // From 3 to 3000 there are 2998 slots and 5996 terms. At 5 bytes or more a line that is at least
  // 29980 bytes, well over the limit of 4096.
  search->settings.nmax = 3000;
  start();
  output_name = put("out.txt", "ABC $a!+$b\n3 +1\n");
  int result;
  {
    // The limit object lives only in this block, so the checks and file reads below come after its
    // destructor.
    scoped_file_size_limit limit(4096);
    // Without the limit the write would succeed, and the checks below would blame the writer.
    ASSERT_TRUE(limit.in_force);
    begin_capture();
    result = write_sieve_file(&*search, output_name.c_str());
    end_capture();
  }
  EXPECT_NE(result, 0);
  EXPECT_EQ(err, format_with("Cannot write output file `%s': File too large\n", output_name));
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(output_name), "ABC $a!+$b\n3 +1\n");
  EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{"out.txt"});
}
#endif

TEST_F(terms_test, a_count_that_disagrees_with_the_bitmaps_is_a_fault_and_the_old_file_stays) {
  search->settings.nmax = 10;
  start();
  output_name = put("out.txt", "ABC $a!+$b\n3 +1\n");
  // The bitmaps hold 16 live terms, for n from 3 to 10, while the count now says 17.
  search->remaining_terms++;
  begin_capture();
  const int result = write_sieve_file(&*search, output_name.c_str());
  end_capture();
  EXPECT_EQ(result, sieve_file_fault);
  EXPECT_EQ(err, "internal error or hardware fault detected\n");
  // The old text is intact, so the disagreement has to be noticed before the output is replaced.
  EXPECT_EQ(read_file(output_name), "ABC $a!+$b\n3 +1\n");
  EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{"out.txt"});
}

// ---- summary

TEST_F(terms_test, the_summary_follows_the_plural_rules_and_frees_the_terms) {
  struct summary_case {
    // The noun follows the first number and the verb the second, each by itself: "1 term, 7
    // remain".
    uint32_t factors, remaining;
    const char* line;
  } cases[] = {
      {0, 0, "Found factors for 0 terms, 0 remain\n"},
      {1, 1, "Found factors for 1 term, 1 remains\n"},
      {2, 2, "Found factors for 2 terms, 2 remain\n"},
      {1, 7, "Found factors for 1 term, 7 remain\n"},
  };
  // Starts again on the same state without fresh_search, which works because search_finish has
  // freed the terms of the case before.
  for (const summary_case& c : cases) {
    search->settings.nmax = 5;
    start();
    // Overwrites the counters after the start. The range up to 5 has 6 live terms, so the line
    // must come from the counters and not from the bitmaps.
    search->factors_found = c.factors;
    search->remaining_terms = c.remaining;
    begin_capture();
    search_finish(&*search);
    end_capture();
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(out, "");
    EXPECT_EQ(search->bitmaps.minus_bits, nullptr);
  }
}

}  // namespace

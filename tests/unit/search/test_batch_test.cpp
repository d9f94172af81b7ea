// The batch test and factor reports against slow, obviously correct
// references: unsigned __int128 residues and a plain sieve.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "primes/prime_table.h"
#include "search/batch_test.h"
#include "search/factor_report.h"
#include "search/kernels/cpu_features.h"
#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernel_choice_internal.h"
#include "search/kernels/opencl_screen.h"
#include "search/sieve_file.h"
#include "search/terms.h"
#ifndef _WIN32
#include "support/file_size_limit.h"
#endif
#include "support/temp_files.h"
#include "support/term_reference.h"

namespace {

TEST(mul_mod_step, agrees_with_128_bit_arithmetic) {
  const uint64_t top = uint64_t{1} << 62;
  struct edge {
    uint64_t residue;
    uint32_t multiplier;
    uint64_t p;
  } edges[] = {
      {0, 2147483647u, top - 1},     {top - 2, 2147483647u, top - 1}, {top - 2, 2, top - 1},
      {1, 2147483647u, top - 1},     {2, 2, 3},                       {2, 2147483647u, 3},
      {(top - 1) / 2, 3, top - 1},   {top - 58, 2147483646u, top - 57}, {4, 4, 5},
      {1000000006, 1000000006, 1000000007},
  };
  for (const edge& e : edges) {
    SCOPED_TRACE(e.residue);
    uint64_t expected = reference_mul_mod(e.residue, e.multiplier, e.p);
    EXPECT_EQ(mul_mod_step(e.residue, e.multiplier, e.p, 1.0 / double(e.p)), expected);
  }
  const unsigned seed = 20261222;
  printf("random seed %u\n", seed);
  std::mt19937_64 random(seed);
  for (int i = 0; i < 200000; i++) {
    // Moduli of every size, odd, below 2^62; residues and multipliers
    // biased towards their extremes, where the estimate is tightest.
    int bits = 2 + int(random() % 61);
    uint64_t p = ((random() >> (64 - bits)) | 1) | (uint64_t{1} << (bits - 1));
    if (p < 3) p = 3;
    uint64_t residue = i % 3 == 0 ? p - 1 - random() % std::min<uint64_t>(p, 16) : random() % p;
    uint32_t multiplier = i % 2 ? 2147483647u - uint32_t(random() % 16) : uint32_t(random() % 2147483648u);
    uint64_t expected = reference_mul_mod(residue, multiplier, p);
    ASSERT_EQ(mul_mod_step(residue, multiplier, p, 1.0 / double(p)), expected)
        << residue << " * " << multiplier << " mod " << p;
  }
}

// A kernel form the tests control: it flags every lane in use, or the
// lanes of hit_mask, and keeps what the batch test passed.
std::atomic<int> kernel_calls{0};
bool hits_everywhere = true;
uint64_t hit_mask[max_hit_words] = {};
uint32_t seen_start, seen_end, seen_count;
uint32_t scripted_hits(uint32_t count, uint64_t* hits) {
  kernel_calls++;
  seen_count = count;
  uint64_t any = 0;
  for (uint32_t w = 0; w < hit_words(count); ++w) {
    hits[w] = hits_everywhere ? lanes_below(count - w * hit_word_lanes) : hit_mask[w];
    any |= hits[w];
  }
  return any != 0;
}
uint32_t scripted_factorial(uint32_t start, uint32_t end, const uint64_t*, uint32_t count, uint64_t* hits) {
  seen_start = start;
  seen_end = end;
  return scripted_hits(count, hits);
}
uint32_t scripted_primorial(const uint32_t* position, const uint64_t*, uint32_t count, uint32_t end,
                            uint64_t* hits) {
  seen_start = position == current_prime_table().primes ? 0 : 1;
  seen_end = end;
  return scripted_hits(count, hits);
}

struct parsed_line {
  uint64_t p;
  uint32_t n;
  char mode_char;
  int sign;
};

bool parse_factor_line(const std::string& line, parsed_line* parsed) {
  char tail;
  return sscanf(line.c_str(), "%" SCNu64 " | %u%c%d%c", &parsed->p, &parsed->n, &parsed->mode_char, &parsed->sign,
                &tail) == 4;
}

struct reference_case {
  const char* what;
  search_mode mode;
  uint32_t nmin, nmax;
  uint64_t p_low, p_high;
};

const reference_case reference_cases[] = {
    // p below nmax, and terms that are themselves primes of the range (3!-1 = 5, 3!+1 = 7): they stay.
    {"factorial from 3, small p", mode_factorial, 3, 60, 3, 3000},
    {"factorial from 20", mode_factorial, 20, 90, 1000, 40000},
    {"primorial from 3, small p", mode_primorial, 3, 100, 3, 5000},
    {"primorial from 30", mode_primorial, 30, 250, 100, 60000},
    // p on both sides of nmin and of nmax: those at or below nmin divide
    // no term, those below nmax none from n = p on.
    {"factorial, p across nmin and nmax", mode_factorial, 400, 1500, 3, 4000},
    {"primorial, p across nmin and nmax", mode_primorial, 300, 1200, 3, 3000},
};

// n! - 1 and n! + 1 for 3 <= n <= 20, ascending, then the largest prime
// below 2^62.
std::vector<uint64_t> factorial_neighbours_below_2_to_62() {
  std::vector<uint64_t> candidates;
  uint64_t factorial = 2;
  for (uint32_t n = 3; n <= 20; n++) {
    factorial *= n;
    candidates.push_back(factorial - 1);
    candidates.push_back(factorial + 1);
  }
  EXPECT_LT(candidates.back(), uint64_t{1} << 62);
  candidates.push_back((uint64_t{1} << 62) - 57);
  return candidates;
}

class batch_test : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string factors_name = dir.file("factors.txt");
  std::string out, err;

  // The search's state, made afresh for each case.
  std::optional<search_state> search;
  void fresh_search() {
    if (search) terms_free(&*search);
    search.emplace();
    search->settings.factors = factors_name.c_str();
    search->extend_small_primes = prime_table_extend;
  }

  void SetUp() override {
    fresh_search();
    kernel_calls = 0;
    hits_everywhere = true;
    use_scripted_form(4);
  }
  void TearDown() override {
    terms_free(&*search);
    set_kernel_form(x87_kernel_form);
    opencl_form_close();
  }

  void use_scripted_form(uint32_t width) {
    set_kernel_form(kernel_form{scripted_factorial, scripted_primorial, width, "scripted"});
  }

  // Tests the candidates in ascending batches whose sizes are drawn from
  // 1 .. the chosen form's width, so that partial batches of every size
  // come up.
  void test_all_wide(const std::vector<uint64_t>& candidates, std::mt19937_64& random) {
    const uint32_t width = chosen_kernel_form().width;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (size_t first = 0; first < candidates.size();) {
      uint32_t count = random() % 3 == 0 ? width : 1 + uint32_t(random() % width);
      count = uint32_t(std::min<size_t>(count, candidates.size() - first));
      search_test_batch(&*search, 0, candidates.data() + first, count);
      first += count;
    }
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }

  void make_terms(search_mode mode, uint32_t nmin, uint32_t nmax) {
    search->settings.mode = mode;
    search->settings.nmin = nmin;
    search->settings.nmax = nmax;
    terms_allocate(&*search, 0xFF);
    search->remaining_terms = 2 * search->slot_count;
  }

  // Tests the candidates in ascending batches of four, the rest as a
  // partial batch, with stdout and stderr captured.
  void test_all(const std::vector<uint64_t>& candidates) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (size_t first = 0; first < candidates.size(); first += 4)
      search_test_batch(&*search, 0, candidates.data() + first,
                        uint32_t(std::min<size_t>(4, candidates.size() - first)));
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }

  std::set<term_key> removed_terms() const {
    std::set<term_key> removed;
    for (uint32_t slot = 0; slot < search->slot_count; slot++) {
      if (!bit_is_set(search->bitmaps.minus_bits, slot)) removed.insert({slot_n(&*search, slot), -1});
      if (!bit_is_set(search->bitmaps.plus_bits, slot)) removed.insert({slot_n(&*search, slot), +1});
    }
    return removed;
  }

  // Everything one thread's run must show: the removed terms and the
  // factor of each (the smallest candidate dividing it) are the
  // reference's, the file and the standard output hold the same lines.
  void expect_reference_result(const std::vector<uint64_t>& candidates) {
    bool primorial = search->settings.mode == mode_primorial;
    std::map<term_key, uint64_t> expected =
        reference_factors(primorial, search->settings.nmin, search->settings.nmax, candidates);
    std::set<term_key> expected_removed;
    for (const auto& [term, p] : expected) expected_removed.insert(term);
    EXPECT_EQ(removed_terms(), expected_removed);
    EXPECT_EQ(search->factors_found, expected.size());
    EXPECT_EQ(search->remaining_terms, 2 * search->slot_count - expected.size());
    std::string file_text = file_exists(factors_name) ? read_file(factors_name) : "";
    EXPECT_EQ(out, file_text);
    EXPECT_EQ(err, "");
    std::map<term_key, uint64_t> reported;
    for (const std::string& line : split_lines(file_text)) {
      parsed_line parsed;
      ASSERT_TRUE(parse_factor_line(line, &parsed)) << line;
      EXPECT_EQ(parsed.mode_char, primorial ? '#' : '!');
      EXPECT_TRUE(reported.insert({{parsed.n, parsed.sign}, parsed.p}).second) << "twice: " << line;
    }
    EXPECT_EQ(reported, expected);
  }

  void start_case(search_mode mode, uint32_t nmin, uint32_t nmax) {
    remove(factors_name.c_str());
    fresh_search();
    make_terms(mode, nmin, nmax);
  }

  void run_reference_cases() {
    for (const reference_case& c : reference_cases) {
      SCOPED_TRACE(c.what);
      start_case(c.mode, c.nmin, c.nmax);
      std::vector<uint64_t> candidates = reference_odd_primes(c.p_low, c.p_high);
      test_all(candidates);
      expect_reference_result(candidates);
    }
  }

  // The same cases through batches of random sizes, plus all odd numbers of a range
  // (composites below nmax share factors with the multipliers) and the
  // candidates next to 2^62.
  void run_wide_reference_cases(unsigned seed) {
    std::printf("wide batch seed %u\n", seed);
    std::mt19937_64 random(seed);
    for (const reference_case& c : reference_cases) {
      SCOPED_TRACE(c.what);
      start_case(c.mode, c.nmin, c.nmax);
      std::vector<uint64_t> candidates = reference_odd_primes(c.p_low, c.p_high);
      test_all_wide(candidates, random);
      expect_reference_result(candidates);
    }
    for (search_mode mode : {mode_factorial, mode_primorial}) {
      SCOPED_TRACE(mode == mode_primorial ? "odd numbers, primorial" : "odd numbers, factorial");
      start_case(mode, 3, 70);
      std::vector<uint64_t> odd;
      for (uint64_t m = 3; m < 4000; m += 2) odd.push_back(m);
      test_all_wide(odd, random);
      expect_reference_result(odd);
    }
    SCOPED_TRACE("near 2^62");
    start_case(mode_factorial, 3, 400);
    std::vector<uint64_t> top = factorial_neighbours_below_2_to_62();
    test_all_wide(top, random);
    expect_reference_result(top);
    // Multipliers across 2^16, where the wide form's triples stop fitting,
    // with the primes on either side of the edges of its arithmetic
    // (2^50, 2^52, 2^62) and of 2^16 itself (these hit at n = p - 2 and
    // p - 1 by Wilson's theorem, right at the threshold).
    SCOPED_TRACE("multipliers across 2^16");
    start_case(mode_factorial, 65500, 65560);
    std::vector<uint64_t> edges = reference_odd_primes(65480, 65570);
    for (uint64_t edge : {uint64_t{1} << 50, uint64_t{1} << 52}) {
      const std::vector<uint64_t> near = reference_odd_primes_between(edge - 300, edge + 300);
      edges.insert(edges.end(), near.begin(), near.end());
    }
    const std::vector<uint64_t> below_top = reference_odd_primes_between((uint64_t{1} << 62) - 600, uint64_t{1} << 62);
    edges.insert(edges.end(), below_top.begin(), below_top.end());
    test_all_wide(edges, random);
    expect_reference_result(edges);
  }
};

TEST_F(batch_test, always_hit_kernels_leave_the_exact_recomputation_to_find_every_factor) {
  run_reference_cases();
}

TEST_F(batch_test, the_chosen_kernels_screen_without_losing_a_factor) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(choose_kernels(kernel_choice_auto), 0);
  testing::internal::GetCapturedStdout();
  run_reference_cases();
}

TEST_F(batch_test, wide_batches_recomputing_every_lane_find_every_factor_once) {
  use_scripted_form(max_batch_width);
  run_wide_reference_cases(20261222);
}

// Every path that screens candidates, each made the batch test's by use(),
// which returns why it cannot run on this machine, or nullptr. A new path
// joins every test of this fixture by one line in this list.
struct form_case {
  const char* name;
  const char* (*use)();
};
void PrintTo(const form_case& c, std::ostream* out) { *out << c.name; }

const form_case every_form_cases[] = {
    {"x87", []() -> const char* { return set_kernel_form(x87_kernel_form), nullptr; }},
    {"sse2", []() -> const char* { return set_kernel_form(sse2_kernel_form), nullptr; }},
    {"avx2",
     []() -> const char* {
       if (!cpu_has_avx2_fma()) return "this processor lacks AVX2 or FMA";
       set_kernel_form(avx2_kernel_form);
       return nullptr;
     }},
    {"avx512",
     []() -> const char* {
       if (!cpu_has_avx512()) return "this processor lacks AVX-512 F, DQ or VL";
       set_kernel_form(avx512_kernel_form);
       return nullptr;
     }},
    {"avx512_ifma",
     []() -> const char* {
       if (!cpu_has_avx512_ifma()) return "this processor lacks AVX-512 IFMA (or F, DQ, VL)";
       set_kernel_form(avx512_ifma_kernel_form);
       return nullptr;
     }},
    // The OpenCL device (PoCL in CI), one synchronous batch at a time;
    // closed by the fixture's TearDown. test_opencl_screen fails outright
    // without a device.
    {"opencl",
     []() -> const char* {
       // Not a thread per core on a shared machine.
       if (!getenv("POCL_MAX_PTHREAD_COUNT")) set_environment("POCL_MAX_PTHREAD_COUNT", "4");
       if (opencl_form_open(opencl_screen_config{}) != 0) return "no OpenCL device (CI runs this on PoCL)";
       set_kernel_form(opencl_kernel_form);
       return nullptr;
     }},
};

class every_form : public batch_test, public ::testing::WithParamInterface<form_case> {
 protected:
  void SetUp() override {
    batch_test::SetUp();
    if (const char* missing = GetParam().use()) GTEST_SKIP() << missing;
  }
};

// Through the one interface, in batches of every size up to the form's
// width, against the exact reference; a four-lane form widens a hit of its
// four lanes to all four.
TEST_P(every_form, screens_batches_of_every_size_without_losing_a_factor) { run_wide_reference_cases(20261223); }

// A prime term is no factor of itself: every n!+-1 and n#+-1 below 2^62
// that is prime stays, sieved by the primes up to 10^5 and by those around
// each larger one, itself among them.
TEST_P(every_form, keeps_every_prime_term_below_2_to_62) {
  const unsigned seed = 20261224;
  std::printf("prime term seed %u\n", seed);
  std::mt19937_64 random(seed);
  const uint64_t small_limit = 100000, window = 1000;
  // The published lists of factorial and primorial primes in this range,
  // against which the reference itself is checked.
  const std::map<search_mode, std::vector<term_key>> published = {
      {mode_factorial, {{3, -1}, {3, +1}, {4, -1}, {6, -1}, {7, -1}, {11, +1}, {12, -1}, {14, -1}}},
      {mode_primorial, {{3, -1}, {3, +1}, {5, -1}, {5, +1}, {7, +1}, {11, -1}, {11, +1}, {13, -1}, {31, +1}, {41, -1}}},
  };
  for (search_mode mode : {mode_factorial, mode_primorial}) {
    SCOPED_TRACE(mode == mode_primorial ? "primorial" : "factorial");
    const std::vector<std::pair<term_key, uint64_t>> prime_terms =
        reference_prime_terms(mode == mode_primorial, uint64_t{1} << 62);
    std::vector<term_key> listed;
    for (const auto& [term, value] : prime_terms) listed.push_back(term);
    EXPECT_EQ(listed, published.at(mode));
    std::set<uint64_t> candidates;
    for (uint64_t p : reference_odd_primes(3, small_limit)) candidates.insert(p);
    for (const auto& [term, value] : prime_terms)
      for (uint64_t p : reference_odd_primes_between(value - std::min(value, window), value + window))
        candidates.insert(p);
    std::vector<uint64_t> ascending(candidates.begin(), candidates.end());
    start_case(mode, 3, 60);
    test_all_wide(ascending, random);
    expect_reference_result(ascending);
    const std::set<term_key> removed = removed_terms();
    for (const auto& [term, value] : prime_terms) {
      EXPECT_TRUE(candidates.count(value)) << value;
      EXPECT_FALSE(removed.count(term)) << value << " = " << term.first << (mode == mode_primorial ? "#" : "!")
                                        << std::showpos << term.second;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(forms, every_form, ::testing::ValuesIn(every_form_cases),
                         [](const ::testing::TestParamInfo<form_case>& info) { return std::string(info.param.name); });

// n! - 1 and n! + 1 for n up to 20 lie below 2^62: as candidates they put
// residues of 1 and p - 1 at the very top of the range, and each meets its
// own term, which it must not remove.
TEST_F(batch_test, candidates_near_2_to_62_are_exact) {
  std::vector<uint64_t> candidates = factorial_neighbours_below_2_to_62();
  make_terms(mode_factorial, 3, 400);
  test_all(candidates);
  expect_reference_result(candidates);
  // candidates[2 (n - 3)] is n! - 1, the next one n! + 1.
  const std::set<term_key> removed = removed_terms();
  for (uint32_t n = 3; n <= 20; n++)
    for (int sign : {-1, +1}) {
      const uint64_t value = candidates[2 * (n - 3) + (sign > 0)];
      if (reference_is_prime(value)) {
        EXPECT_FALSE(removed.count({n, sign})) << value;
      }
    }
}

TEST_F(batch_test, a_wide_batch_recomputes_only_the_lanes_that_hit) {
  use_scripted_form(max_batch_width);
  hits_everywhere = false;
  // Primes from 11 below nmax: each divides (p - 2)! - 1 (Wilson); lanes 0
  // and 3 (11 and 19) divide a primorial term too, 7# - 1 = 11 * 19.
  std::vector<uint64_t> primes = reference_odd_primes(11, 800);
  primes.resize(max_batch_width);
  struct lane_case {
    uint32_t count;
    std::vector<uint32_t> lanes, lanes_read;  // hit bits set by the kernel, and the lanes they name in use
  } cases[] = {
      {128, {0, 5, 63, 64, 100, 127}, {0, 5, 63, 64, 100, 127}},
      {70, {3, 63, 69, 70, 100, 127}, {3, 63, 69}},  // bits past the count belong to no candidate
      {64, {0, 5, 63}, {0, 5, 63}},
      {10, {3, 10, 40, 63, 64}, {3}},
      {1, {0}, {0}},
      {128, {}, {}},
  };
  for (search_mode mode : {mode_factorial, mode_primorial}) {
    for (const lane_case& c : cases) {
      SCOPED_TRACE(std::to_string(c.count) + " lanes, mode " + std::to_string(int(mode)));
      start_case(mode, 3, 800);
      for (uint64_t& word : hit_mask) word = 0;
      for (uint32_t lane : c.lanes) hit_mask[lane / hit_word_lanes] |= uint64_t{1} << (lane % hit_word_lanes);
      testing::internal::CaptureStdout();
      search_test_batch(&*search, 0, primes.data(), c.count);
      out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(seen_count, c.count);
      std::vector<uint64_t> read;
      for (uint32_t lane : c.lanes_read) read.push_back(primes[lane]);
      expect_reference_result(read);
      EXPECT_EQ(search->factors_found > 0, !read.empty());
    }
  }
}

TEST_F(batch_test, the_kernels_get_the_whole_range_from_the_bottom_and_an_empty_batch_calls_nothing) {
  const uint64_t primes[4] = {101, 103, 107, 109};
  for (uint32_t width : {4u, 64u, 128u}) {
    use_scripted_form(width);
    for (search_mode mode : {mode_factorial, mode_primorial}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", mode " + std::to_string(int(mode)));
      start_case(mode, 50, 90);
      kernel_calls = 0;
      search_test_batch(&*search, 0, primes, 0);
      EXPECT_EQ(kernel_calls, 0);
      for (uint32_t count : {3u, 4u}) {
        testing::internal::CaptureStdout();
        search_test_batch(&*search, 0, primes, count);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(seen_count, count);
        EXPECT_EQ(seen_start, mode == mode_factorial ? 2u : 0u);  // 2 = n, 0 = the start of the table
        EXPECT_EQ(seen_end, 90u);
      }
      EXPECT_EQ(kernel_calls, 2);
    }
  }
}

// A candidate at or below nmin divides every n! and n# of the range and so
// no term: the kernels never see it, yet it is tested all the same. A batch
// below nmax is walked only to its largest p - 1.
TEST_F(batch_test, the_kernels_skip_p_at_or_below_nmin_and_stop_before_the_largest_p) {
  struct skip_case {
    const char* what;
    uint32_t nmin, nmax;
    std::vector<uint64_t> primes;
    int calls;           // kernel calls
    uint32_t count, end;  // what the call got
  } cases[] = {
      {"all at or below nmin, the largest equal to it", 101, 200, {3, 5, 97, 101}, 0, 0, 0},
      {"some above nmin, below nmax", 100, 200, {89, 97, 101, 103}, 1, 2, 102},
      {"above nmax", 100, 200, {97, 211, 223}, 1, 2, 200},
      {"p - 1 equal to nmax", 100, 200, {199, 201}, 1, 2, 200},
      {"only n below 3 would be left", 2, 200, {3}, 0, 0, 0},
  };
  for (uint32_t width : {4u, 64u}) {
    use_scripted_form(width);
    for (search_mode mode : {mode_factorial, mode_primorial}) {
      for (const skip_case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", width " + std::to_string(width) + ", mode " + std::to_string(int(mode)));
        if (c.nmin < 3 && mode == mode_primorial) continue;  // primorial n are primes from 3
        start_case(mode, c.nmin, c.nmax);
        kernel_calls = 0;
        seen_count = seen_end = 0;
        testing::internal::CaptureStdout();
        search_test_batch(&*search, 0, c.primes.data(), uint32_t(c.primes.size()));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(kernel_calls, c.calls);
        EXPECT_EQ(seen_count, c.count);
        EXPECT_EQ(seen_end, c.end);
      }
    }
  }
}

TEST_F(batch_test, a_kernel_result_of_zero_means_no_recomputation) {
  hits_everywhere = false;
  for (uint64_t& word : hit_mask) word = 0;
  for (search_mode mode : {mode_factorial, mode_primorial}) {
    make_terms(mode, 3, 60);
    test_all(reference_odd_primes(3, 500));
    EXPECT_EQ(out, "");
    EXPECT_EQ(search->remaining_terms, 2 * search->slot_count);
    EXPECT_FALSE(file_exists(factors_name));
    terms_free(&*search);
  }
}

TEST_F(batch_test, a_partial_batch_tests_each_of_its_primes_once) {
  make_terms(mode_factorial, 3, 40);
  // 7 is 3! + 1 itself, which stays; it divides 5! - 1 = 7 * 17 and, by
  // Wilson's theorem, 6! + 1; from 7! on the residue is 0.
  std::vector<uint64_t> single = {7};
  test_all(single);
  EXPECT_EQ(kernel_calls, 1);
  expect_reference_result(single);
  EXPECT_EQ(removed_terms(), (std::set<term_key>{{5, -1}, {6, +1}}));

  std::vector<uint64_t> three = {7, 11, 13};
  remove(factors_name.c_str());
  fresh_search();
  make_terms(mode_factorial, 3, 40);
  test_all(three);
  expect_reference_result(three);

  kernel_calls = 0;
  const uint64_t unused[4] = {3, 5, 7, 11};
  search_test_batch(&*search, 0, unused, 0);
  EXPECT_EQ(kernel_calls, 0);
}

TEST_F(batch_test, terms_below_3_and_a_range_ending_below_3_are_never_tested) {
  std::string input = dir.file("in.txt");
  write_file(input, "ABC $a!+$b\n1 -1\n1 +1\n2 -1\n2 +1\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(read_sieve_file(&*search, input.c_str()), sieve_file_ok);
  testing::internal::GetCapturedStdout();
  test_all({3, 5, 7});  // 2! + 1 = 3 and 1! + 1 = 2 stay, as the terms start at 3
  EXPECT_EQ(out, "");
  EXPECT_EQ(search->remaining_terms, 4u);
}

TEST_F(batch_test, a_term_is_reported_once_and_the_line_names_n_and_the_mode) {
  make_terms(mode_primorial, 5, 13);  // slots 5 7 11 13 at table indices 1..4
  testing::internal::CaptureStdout();
  report_factor(&*search, 2, -1, 11);  // 7# - 1 = 11 * 19
  report_factor(&*search, 2, -1, 19);
  report_factor(&*search, 4, +1, 59);  // 13# + 1 = 59 * 509
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "11 | 7#-1\n59 | 13#+1\n");
  EXPECT_EQ(read_file(factors_name), out);
  EXPECT_EQ(search->factors_found, 2u);
  EXPECT_EQ(search->remaining_terms, 6u);
  EXPECT_EQ(removed_terms(), (std::set<term_key>{{7, -1}, {13, +1}}));

  // Lines are appended to an existing file, across runs too.
  terms_free(&*search);
  make_terms(mode_factorial, 3, 10);
  testing::internal::CaptureStdout();
  report_factor(&*search, 4, +1, 5);  // 4! + 1 = 5^2
  report_factor(&*search, 10, +1, 11);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "5 | 4!+1\n11 | 10!+1\n");
  EXPECT_EQ(read_file(factors_name), "11 | 7#-1\n59 | 13#+1\n5 | 4!+1\n11 | 10!+1\n");
}

// Root may write anywhere, so the factors file is made impossible by a
// path through a regular file, a directory in its place, and a full device.
// The first failure is reported with its reason, the term stays live, and
// from then on nothing is removed: no removal without its line.
TEST_F(batch_test, a_factors_file_that_cannot_be_written_keeps_the_term_and_stops_removals) {
  write_file(dir.file("plain"), "x");
  struct unwritable {
    std::string name;
    const char* reason;
  } cases[] = {
      {dir.file("plain/factors.txt"), "Not a directory"},
      {dir.path, "Is a directory"},
      {"/dev/full", "No space left on device"},
  };
  for (const unwritable& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_search();
    search->settings.factors = c.name.c_str();
    make_terms(mode_factorial, 3, 10);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report_factor(&*search, 3, -1, 5);
    report_factor(&*search, 3, +1, 7);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Cannot write factors file `" + c.name + "': " + c.reason + "\n");
    EXPECT_TRUE(search->factors_file_failed.load());
    EXPECT_EQ(search->factors_found, 0u);
    EXPECT_EQ(search->remaining_terms, 16u);
    EXPECT_TRUE(removed_terms().empty());
  }
}

// A write cut short (here by the file size limit) leaves no half line: the
// file ends with the last whole line.
#ifndef _WIN32
TEST_F(batch_test, a_factor_line_cut_short_is_taken_back_whole) {
  make_terms(mode_factorial, 3, 10);
  write_file(factors_name, std::string(4090, '#'));
  {
    scoped_file_size_limit limit(4096);
    ASSERT_TRUE(limit.in_force);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report_factor(&*search, 3, -1, 5);  // its 9 bytes where 6 are left: 6 go, then the write fails
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Cannot write factors file `" + factors_name + "': File too large\n");
  EXPECT_EQ(read_file(factors_name), std::string(4090, '#'));
  EXPECT_EQ(search->remaining_terms, 16u);
}
#endif

TEST_F(batch_test, concurrent_batches_report_each_term_once_in_whole_lines) {
  make_terms(mode_factorial, 3, 120);
  std::vector<uint64_t> candidates = reference_odd_primes(3, 20000);
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  const unsigned thread_count = 4;
  for (unsigned t = 0; t < thread_count; t++) {
    threads.emplace_back([&candidates, t, state = &*search] {
      // Interleaved batches: several threads meet the same terms.
      for (size_t first = 4 * t; first < candidates.size(); first += 4 * thread_count) {
        size_t count = std::min<size_t>(4, candidates.size() - first);
        search_test_batch(state, int(t), candidates.data() + first, uint32_t(count));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  out = testing::internal::GetCapturedStdout();
  std::map<term_key, uint64_t> expected = reference_factors(false, 3, 120, candidates);
  std::set<term_key> expected_removed;
  for (const auto& [term, p] : expected) expected_removed.insert(term);
  EXPECT_EQ(removed_terms(), expected_removed);
  EXPECT_EQ(search->factors_found, expected.size());
  std::string file_text = read_file(factors_name);
  std::set<term_key> reported;
  for (const std::string& line : split_lines(file_text)) {
    parsed_line parsed;
    ASSERT_TRUE(parse_factor_line(line, &parsed)) << line;
    EXPECT_TRUE(reference_divides(false, parsed.n, parsed.sign, parsed.p)) << line;
    EXPECT_TRUE(reported.insert({parsed.n, parsed.sign}).second) << "twice: " << line;
  }
  EXPECT_EQ(reported, expected_removed);
  std::multiset<std::string> file_lines, out_lines;
  for (const std::string& line : split_lines(file_text)) file_lines.insert(line);
  for (const std::string& line : split_lines(out)) out_lines.insert(line);
  EXPECT_EQ(out_lines, file_lines);
}

}  // namespace

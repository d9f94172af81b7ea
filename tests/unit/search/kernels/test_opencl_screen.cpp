// The device screen on the OpenCL device here (PoCL on the CPU in CI):
// its plan of fused groups against the bounds the kernel needs, and its
// flagged lanes, recomputed exactly, against unsigned __int128 references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "primes/prime_table.h"
#include "search/batch_test.h"
#include "search/kernels/opencl_screen.h"
#include "search/kernels/opencl_screen_internal.h"
#include "search/search_start.h"
#include "search/terms.h"
#include "support/prime_reference.h"
#include "support/stream_capture.h"
#include "support/temp_files.h"
#include "support/term_reference.h"

namespace {

// Unfolds a plan into its groups' multipliers: each group's product (read,
// or advanced from its segment's differences as the kernel does, in exact
// integers) and later products against the multipliers, every bound the
// kernel relies on, and the segment flags. Returns the (difference, k)
// loops that the plan takes, as 10 difference + k.
std::set<uint32_t> check_plan(const walk_plan& plan, const std::vector<uint64_t>& multipliers, uint64_t limit,
                              uint32_t checked_from) {
  std::set<uint32_t> loops;
  EXPECT_EQ(plan.steps, multipliers.size());
  EXPECT_EQ(plan.segments.size(), size_t{walk_segment_words} * plan.segment_count);
  size_t next = 0;
  uint32_t group = 0;
  for (uint32_t at = 0; at < plan.segment_count; at++) {
    const uint64_t* segment = &plan.segments[walk_segment_words * at];
    const uint32_t k = segment[0] & 7, count = uint32_t(segment[1]);
    const bool difference = segment[0] & segment_difference;
    SCOPED_TRACE("segment " + std::to_string(at) + ", k = " + std::to_string(k));
    EXPECT_TRUE(k >= 1 && k <= 4);
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, max_segment_groups);
    // Wholly before or wholly from the checked group, and flagged so.
    EXPECT_EQ((segment[0] & segment_wanted) != 0, group >= plan.checked_group);
    EXPECT_TRUE(group >= plan.checked_group || group + count <= plan.checked_group);
    loops.insert(10 * difference + k);
    unsigned __int128 differences[5] = {};
    for (uint32_t j = 0; difference && j <= k; j++) {
      EXPECT_LT(segment[3 + j], uint64_t{1} << 62);
      differences[j] = segment[3 + j];
    }
    const uint64_t* record = plan.groups.data() + segment[2];
    for (uint32_t g = 0; g < count; g++, group++) {
      if (next + k > multipliers.size()) {
        ADD_FAILURE() << "the groups walk past the multipliers";
        return loops;
      }
      unsigned __int128 product = 1;
      for (uint32_t j = 0; j < k; j++) product *= multipliers[next + j];
      if (difference) {
        EXPECT_TRUE(product == differences[0]) << "group " << group;
        for (uint32_t j = 0; j < k; j++) differences[j] += differences[j + 1];
      } else {
        EXPECT_TRUE(product == *record) << "group " << group;
        EXPECT_LT(*record, uint64_t{1} << 62);
        record++;
      }
      for (uint32_t j = 1; j < k; j++, record++) {
        unsigned __int128 later = 1;
        for (uint32_t i = j; i < k; i++) later *= multipliers[next + i];
        EXPECT_TRUE(later == *record) << "group " << group << ", S_" << j;
        EXPECT_LE(*record, limit);
        EXPECT_LE(*record, plan.largest_later);
      }
      // checked_group is the first group that holds a multiplier at or past checked_from.
      EXPECT_EQ(group >= plan.checked_group, next + k - 1 >= checked_from) << "group " << group;
      next += k;
    }
    if (at + 1 < plan.segment_count) {
      EXPECT_EQ(record, plan.groups.data() + plan.segments[walk_segment_words * (at + 1) + 2]);
    }
  }
  EXPECT_EQ(group, plan.group_count);
  EXPECT_EQ(next, multipliers.size());
  return loops;
}

// The loops a plan takes, as 10 difference + k.
std::set<uint32_t> plan_loops(const walk_plan& plan) {
  std::set<uint32_t> loops;
  for (uint32_t at = 0; at < plan.segment_count; at++) {
    const uint64_t info = plan.segments[walk_segment_words * at];
    loops.insert(uint32_t(info & 7) + ((info & segment_difference) ? 10 : 0));
  }
  return loops;
}

std::vector<uint64_t> walk_multipliers(const opencl_walk& walk) {
  std::vector<uint64_t> multipliers;
  for (uint32_t i = 0, length = walk_length(walk); i < length; i++)
    multipliers.push_back(walk.primorial ? walk.table[i] : uint64_t{walk.start} + 1 + i);
  return multipliers;
}

TEST(opencl_plan, groups_fuse_within_their_bounds_and_walk_every_multiplier_once) {
  struct plan_case {
    const char* what;
    bool primorial;
    uint32_t end;
    uint64_t limit;
    uint32_t checked_from;
    std::set<uint32_t> loops;  // 10 difference + k
  } cases[] = {
      {"factorial, p from 3", false, 50, 2, 0, {11}},
      {"factorial, small limit", false, 3000, 1000, 0, {12, 11}},
      {"factorial, checked from the middle of a group", false, 3000, 1000, 30, {12, 11}},
      {"factorial, p near 2^40", false, 10000, (uint64_t{1} << 39) - 1, 0, {14, 13}},
      {"factorial, p near 2^61", false, 10000, uint64_t{1} << 60, 5000, {14}},
      {"factorial to 10^6, p from 10^12: 4, then 3", false, 1000000, 1000000000000 - 1, 0, {14, 13}},
      {"factorial to 10^6, p from 10^12 / 2: 4, 3, then 2", false, 1000000, 500000000000 - 1, 0, {14, 13, 12}},
      {"factorial, multipliers near 2^31", false, 2147483647u, uint64_t{1} << 61, 0, {12}},
      {"primorial, p near 2^40", true, 100000, (uint64_t{1} << 39) - 1, 0, {4, 3}},
      {"primorial, p from 3", true, 5000, 2, 0, {1}},
      {"primorial, small limit", true, 5000, 40, 3, {1}},
      {"primorial to 10^7, p from 10^12: 4, 3, then 2", true, 10000000, 1000000000000 - 1, 0, {4, 3, 2}},
  };
  prime_table_extend(10000000);
  for (const plan_case& c : cases) {
    SCOPED_TRACE(c.what);
    opencl_walk walk;
    walk.primorial = c.primorial;
    walk.start = c.end == 2147483647u ? c.end - 20 : 2;
    walk.end = c.end;
    walk.table = current_prime_table().primes;
    walk.checked_from = c.checked_from;
    walk_plan plan;
    plan_walk(walk, c.limit, &plan);
    const std::vector<uint64_t> multipliers = walk_multipliers(walk);
    EXPECT_EQ(check_plan(plan, multipliers, c.limit, c.checked_from), plan_loops(plan));
    // The loops taken, short runs aside (a run too short for its differences is direct).
    std::set<uint32_t> long_loops;
    for (uint32_t at = 0; at < plan.segment_count; at++)
      if (plan.segments[walk_segment_words * at + 1] > 8) {
        const uint64_t info = plan.segments[walk_segment_words * at];
        long_loops.insert(uint32_t(info & 7) + ((info & segment_difference) ? 10 : 0));
      }
    EXPECT_EQ(long_loops, c.loops);
  }
  prime_table_free();
}

// The terms in question are n! +- 1 or n# +- 1 for n from nmin to nmax, and the primes are the
// candidate factors, one per lane.
struct screen_case {
  const char* what;
  bool primorial;
  uint32_t nmin, nmax;
  std::vector<uint64_t> primes;
};

std::vector<uint64_t> primes_from(uint64_t low, uint32_t count) {
  std::vector<uint64_t> primes;
  for (uint64_t p = low | 1; primes.size() < count; p += 2)
    if (reference_is_prime(p)) primes.push_back(p);
  return primes;
}

// n! - 1 and n! + 1 for n <= 20 and the n# +- 1 below 2^62 that are prime.
std::vector<uint64_t> prime_neighbours() {
  std::vector<uint64_t> primes;
  uint64_t factorial = 2;
  for (uint32_t n = 3; n <= 20; n++) {
    factorial *= n;
    for (uint64_t q : {factorial - 1, factorial + 1})
      if (reference_is_prime(q)) primes.push_back(q);
  }
  unsigned __int128 primorial = 2;
  for (uint32_t n = 3; n < 60; n++) {
    if (!reference_is_prime(n)) continue;
    primorial *= n;
    // The check comes before the casts to 64 bits. The step to 53 takes the product past 2^64,
    // which is why it is kept in 128 bits.
    if (primorial + 1 >= (unsigned __int128)1 << 62) break;
    for (uint64_t q : {uint64_t(primorial - 1), uint64_t(primorial + 1)})
      if (reference_is_prime(q)) primes.push_back(q);
  }
  // The two lists overlap in value and are merged by the sort. Duplicates stay: 3! and 3# are both
  // 6, so 5 and 7 occur twice.
  std::sort(primes.begin(), primes.end());
  return primes;
}

class opencl_screen_test : public ::testing::Test {
 protected:
  temp_dir dir;
  std::set<uint32_t> loops_taken;  // by every batch screened, as 10 difference + k
  std::string factors_name = dir.file("factors.txt");
  std::string build_log = dir.file("build.log");

  // PoCL would start a thread per core; four keep the tests light on a
  // shared machine (read when the platform first starts in this process).
  void SetUp() override {
    if (!getenv("POCL_MAX_PTHREAD_COUNT")) set_environment("POCL_MAX_PTHREAD_COUNT", "4");
  }

  opencl_screen* open_screen(uint32_t lanes, uint32_t capacity, bool halves = false) {
    opencl_screen_config config;
    config.halves = halves;
    config.batch_lanes = lanes;
    config.slots = 2;
    config.hit_capacity = capacity;
    config.build_log = build_log.c_str();
    opencl_screen* screen = opencl_screen_open(config);
    EXPECT_NE(screen, nullptr) << "no OpenCL device: CI runs these on PoCL (pocl-opencl-icd)";
    return screen;
  }

  // Screens the case's primes in batches of `lanes`, two in flight; checks
  // that every lane with a hit is flagged, recomputes the flagged lanes
  // exactly and compares the removed terms with the reference.
  void run_case(opencl_screen* screen, const screen_case& c, uint32_t lanes) {
    search_state search;
    remove(factors_name.c_str());
    search.settings.factors = factors_name.c_str();
    search.settings.mode = c.primorial ? mode_primorial : mode_factorial;
    search.settings.nmin = c.nmin;
    search.settings.nmax = c.nmax;
    search.extend_small_primes = prime_table_extend;
    prime_table_extend(c.nmax + 1);
    stream_capture capture(stdout);
    search_start(&search, (uint64_t{1} << 62) - 1);
    opencl_walk walk;
    walk.primorial = c.primorial;
    walk.end = c.nmax;
    walk.table = search.small_primes;
    walk.checked_from = c.primorial ? search.first_prime_index : c.nmin - 3;
    opencl_screen_set_walk(screen, walk);
    const std::vector<uint64_t> multipliers = walk_multipliers(walk);
    // Every lane's own walk where that is cheap, else every 37th.
    const size_t stride = multipliers.size() * c.primes.size() <= 4000000 ? 1 : 37;
    std::vector<uint32_t> flagged;
    uint32_t missed = 0, checked = 0;
    auto collect = [&](uint32_t slot, uint32_t count) {
      ASSERT_EQ(opencl_screen_collect(screen, slot, &flagged), 0);
      const std::set<uint32_t> loops = plan_loops(*opencl_screen_plan(screen, slot));
      loops_taken.insert(loops.begin(), loops.end());
      ASSERT_TRUE(std::is_sorted(flagged.begin(), flagged.end()));
      const uint64_t* primes = opencl_screen_primes(screen, slot);
      for (uint32_t lane = 0; lane < count; lane += uint32_t(stride)) {
        checked++;
        uint64_t p = primes[lane], r = 2;
        bool hit = false;
        for (size_t i = 0; i < multipliers.size() && !hit; i++) {
          r = reference_mul_mod(r, multipliers[i], p);
          hit = i >= walk.checked_from && (r == 1 || r == p - 1);
        }
        if (hit && !std::binary_search(flagged.begin(), flagged.end(), lane)) {
          missed++;
          ADD_FAILURE() << "missed lane " << lane << ": p = " << p;
        }
      }
      std::vector<uint64_t> chosen;
      for (uint32_t lane : flagged) chosen.push_back(primes[lane]);
      search_recompute_lanes(&search, chosen.data(), uint32_t(chosen.size()));
    };
    uint32_t counts[2] = {0, 0};
    size_t batch = 0;
    for (size_t first = 0; first < c.primes.size(); first += lanes, batch++) {
      const uint32_t count = uint32_t(std::min<size_t>(lanes, c.primes.size() - first));
      const uint32_t slot = batch % 2;
      if (batch >= 2) collect(slot, counts[slot]);
      ASSERT_EQ(opencl_screen_submit(screen, slot, c.primes.data() + first, count), 0);
      counts[slot] = count;
    }
    for (size_t b = batch >= 2 ? batch - 2 : 0; b < batch; b++) collect(b % 2, counts[b % 2]);
    EXPECT_EQ(missed, 0u);
    EXPECT_GT(checked, 0u);
    std::map<term_key, uint64_t> expected = reference_factors(c.primorial, c.nmin, c.nmax, c.primes);
    std::set<term_key> expected_terms, removed;
    for (const auto& [term, p] : expected) expected_terms.insert(term);
    for (uint32_t slot = 0; slot < search.slot_count; slot++) {
      if (!bit_is_set(search.bitmaps.minus_bits, slot)) removed.insert({slot_n(&search, slot), -1});
      if (!bit_is_set(search.bitmaps.plus_bits, slot)) removed.insert({slot_n(&search, slot), +1});
    }
    EXPECT_EQ(removed, expected_terms);
    search_finish(&search);
    capture.finish();
    prime_table_free();
  }
};

// Both forms of the kernel's products: the device's own (64-bit mul_hi on
// PoCL) and the GPU's, from 32-bit halves.
TEST_F(opencl_screen_test, flagged_lanes_recomputed_find_every_factor) {
  const screen_case cases[] = {
      {"factorial from 3, p from 3", false, 3, 300, primes_from(3, 2000)},
      {"factorial from 40, p from 3", false, 40, 500, primes_from(3, 1500)},
      {"primorial from 3, p from 3", true, 3, 2000, primes_from(3, 2000)},
      {"primorial from 100, p from 3", true, 100, 3000, primes_from(3, 1500)},
      {"factorial, p around 2^32", false, 3, 2000, primes_from((uint64_t{1} << 32) - 20000, 1200)},
      {"primorial, p around 2^32", true, 3, 20000, primes_from((uint64_t{1} << 32) - 20000, 1200)},
      {"factorial, p around 2^50", false, 10, 3000, primes_from(uint64_t{1} << 50, 600)},
      {"primorial, p near 2^62", true, 3, 30000, primes_from((uint64_t{1} << 62) - 40000, 500)},
      {"factorial, p near 2^62", false, 3, 12000, primes_from((uint64_t{1} << 62) - 40000, 300)},
      {"primorial, p around 2^32, groups of 3 then 2", true, 3, 120000, primes_from((uint64_t{1} << 32) - 5000, 300)},
      {"factorial from 1000, p around 2^32, groups of 3 then 2", false, 1000, 2500,
       primes_from((uint64_t{1} << 32) - 20000, 600)},
      {"factorial, the prime n! +- 1 and n# +- 1", false, 3, 400, prime_neighbours()},
      {"primorial, the prime n! +- 1 and n# +- 1", true, 3, 400, prime_neighbours()},
  };
  for (bool halves : {false, true}) {
    SCOPED_TRACE(halves ? "products from 32-bit halves" : "the device's products");
    opencl_screen* screen = open_screen(256, 0, halves);
    ASSERT_NE(screen, nullptr);
    loops_taken.clear();
    for (const screen_case& c : cases) {
      SCOPED_TRACE(c.what);
      run_case(screen, c, 256);
    }
    // One prime a batch: each large n! +- 1 and n# +- 1 sets its own group
    // size (up to 4), so its hit at n falls inside a group or at its end and
    // only the compare with a later product, or with +-1, finds it.
    std::vector<uint64_t> large;
    for (uint64_t p : prime_neighbours())
      if (p > 5000) large.push_back(p);
    for (bool primorial : {false, true}) {
      const screen_case c = {primorial ? "primorial, a prime n# +- 1 a batch" : "factorial, a prime n! +- 1 a batch",
                             primorial, 3, 2000, large};
      SCOPED_TRACE(c.what);
      run_case(screen, c, 1);
    }
    // Every loop of the kernel: groups of 1 to 4, direct and by differences.
    EXPECT_EQ(loops_taken, (std::set<uint32_t>{1, 2, 3, 4, 11, 12, 13, 14}));
    EXPECT_EQ(opencl_screen_overflows(screen), 0u);
    opencl_screen_close(screen);
  }
}

}  // namespace

namespace {

// A hit list of one entry overflows at once on the small primes, whose
// residues hit often: each such batch is screened again, nothing is lost.
TEST_F(opencl_screen_test, an_overflowing_hit_list_has_its_batch_screened_again) {
  opencl_screen* screen = open_screen(128, 1);
  ASSERT_NE(screen, nullptr);
  const screen_case cases[] = {
      {"factorial, dense hits", false, 3, 200, primes_from(3, 700)},
      {"primorial, dense hits", true, 3, 1500, primes_from(3, 700)},
  };
  for (const screen_case& c : cases) {
    SCOPED_TRACE(c.what);
    run_case(screen, c, 128);
  }
  // The 700 primes make 6 batches of up to 128 lanes in each case, so 12 batches feed this count.
  // The lost-hit checks are those of run_case.
  EXPECT_GE(opencl_screen_overflows(screen), 4u);
  opencl_screen_close(screen);
}

// The walks users run, to n = 10^6 and 10^7, where the group size changes
// along the walk: p a little above the largest multiplier, so that hits
// come all along it. A prime p above every multiplier divides no later
// product, so the flagged lanes are exactly those that hit (by 64-bit
// residues, p < 2^32).
TEST_F(opencl_screen_test, long_walks_flag_every_lane_that_hits) {
  struct long_case {
    const char* what;
    bool primorial;
    uint32_t end;
    uint64_t p_from;
    uint32_t lanes;
  } cases[] = {
      {"factorial to 10^6", false, 1000000, 1100000, 128},
      {"primorial to 10^7", true, 10000000, 10000000, 192},
  };
  prime_table_extend(10000000);
  for (bool halves : {false, true})
  for (const long_case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (halves ? ", products from 32-bit halves" : ""));
    opencl_screen* screen = open_screen(256, 0, halves);
    ASSERT_NE(screen, nullptr);
    opencl_walk walk;
    walk.primorial = c.primorial;
    walk.end = c.end;
    walk.table = current_prime_table().primes;
    opencl_screen_set_walk(screen, walk);
    const std::vector<uint64_t> primes = primes_from(c.p_from, c.lanes);
    ASSERT_EQ(opencl_screen_submit(screen, 0, primes.data(), c.lanes), 0);
    std::vector<uint32_t> flagged;
    ASSERT_EQ(opencl_screen_collect(screen, 0, &flagged), 0);
    const std::set<uint32_t> loops = plan_loops(*opencl_screen_plan(screen, 0));
    EXPECT_GE(loops.size(), 2u) << "one group size all along";
    const std::vector<uint64_t> multipliers = walk_multipliers(walk);
    std::vector<uint32_t> hitting;
    for (uint32_t lane = 0; lane < c.lanes; lane++) {
      const uint64_t p = primes[lane];
      uint64_t r = 2;
      bool hit = false;
      for (size_t i = 0; i < multipliers.size() && !hit; i++) {
        r = r * multipliers[i] % p;
        hit = r == 1 || r == p - 1;
      }
      if (hit) hitting.push_back(lane);
    }
    EXPECT_EQ(flagged, hitting);
    EXPECT_GE(hitting.size(), 8u);  // enough hits for the check to mean something
    std::printf("%s: %zu of %u lanes hit\n", c.what, hitting.size(), c.lanes);
    opencl_screen_close(screen);
  }
  prime_table_free();
}

TEST_F(opencl_screen_test, a_kernel_that_does_not_build_names_its_log) {
  opencl_screen_config config;
  config.build_log = build_log.c_str();
  config.build_options = "-Dinline=@";  // the source's first function no longer parses
  // The capture is closed before the first assertion, so that messages from GoogleTest cannot mix
  // with the text under test.
  stream_capture capture(stderr);
  opencl_screen* screen = opencl_screen_open(config);
  std::string err = capture.finish();
  EXPECT_EQ(screen, nullptr);
  EXPECT_NE(err.find("OpenCL kernel build failed on "), std::string::npos) << err;
  EXPECT_NE(err.find(": build log in " + build_log + "\n"), std::string::npos) << err;
  EXPECT_EQ(split_lines(err).size(), 1u) << err;  // the compiler's own diagnostics only in the log
  ASSERT_TRUE(file_exists(build_log));
  EXPECT_NE(read_file(build_log), "");
}

}  // namespace

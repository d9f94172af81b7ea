// The two candidate sources where both apply (qmax at least the square root
// of the end): the block pool's chunks and the library's primes must give
// the same count and sum over every range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "primes/block_pool.h"
#include "primes/prime_stream.h"
#include "primes/prime_table.h"
#include "primes/sieve_cursor.h"

namespace {

struct tally {
  uint64_t count = 0, sum = 0;
  bool operator==(const tally& other) const { return count == other.count && sum == other.sum; }
};

// Odd cut points from start to end, both included, some close together and
// some far apart.
std::vector<uint64_t> random_cuts(uint64_t start, uint64_t end, std::mt19937_64* random) {
  std::vector<uint64_t> cuts{start};
  while (cuts.back() < end) {
    uint64_t step;
    switch ((*random)() % 4) {
      case 0: step = 2; break;
      case 1: step = 2 * (1 + (*random)() % 64); break;
      default: step = 2 * (1 + (*random)() % 100000);
    }
    cuts.push_back(cuts.back() + step < end ? cuts.back() + step : end);
  }
  return cuts;
}

// Count and sum of the pool's candidates in each [cuts[i], cuts[i + 1]).
std::vector<tally> block_pool_tallies(const std::vector<uint64_t>& cuts, uint32_t qmax) {
  std::vector<tally> tallies(cuts.size() - 1);
  block_pool* pool = pool_create(cuts.front(), cuts.back(), qmax, 128, 32768, 2);
  size_t range = 0;
  const uint32_t* words = nullptr;
  for (uint64_t base; (base = pool_next_chunk(pool, &words)) < pool->cursor->end;) {
    for (uint32_t i = 0; i < pool->chunk_words; i++)
      for (uint32_t bits = words[i]; bits; bits &= bits - 1) {
        uint64_t p = base + 2 * (32 * uint64_t{i} + static_cast<unsigned>(__builtin_ctz(bits)));
        while (p >= cuts[range + 1]) range++;
        tallies[range].count++;
        tallies[range].sum += p;
      }
    pool_release_chunk(pool, base);
  }
  pool_destroy(pool);
  return tallies;
}

// The same from one stream going through the ranges in order, so that it
// goes on from one to the next without a restart.
std::vector<tally> library_tallies(const std::vector<uint64_t>& cuts) {
  std::vector<tally> tallies(cuts.size() - 1);
  prime_stream stream;
  prime_stream_init(&stream);
  for (size_t i = 0; i + 1 < cuts.size(); i++) {
    EXPECT_EQ(prime_stream_seek(&stream, cuts[i], cuts[i + 1]), i == 0 ? 1 : 0) << "at " << cuts[i];
    while (stream.pending < cuts[i + 1]) {
      uint64_t p = prime_stream_take(&stream);
      tallies[i].count++;
      tallies[i].sum += p;
    }
    prime_stream_passed(&stream, cuts[i + 1]);
  }
  prime_stream_free(&stream);
  return tallies;
}

// One range from a stream that starts there.
tally restarted_tally(uint64_t start, uint64_t end) {
  tally result;
  prime_stream stream;
  prime_stream_init(&stream);
  EXPECT_EQ(prime_stream_seek(&stream, start, end), 1);
  while (stream.pending < end) {
    result.count++;
    result.sum += prime_stream_take(&stream);
  }
  prime_stream_free(&stream);
  return result;
}

TEST(prime_sources, the_block_sieve_and_the_library_agree_on_every_range) {
  const unsigned seed = 1224;
  std::printf("seed %u\n", seed);
  std::mt19937_64 random(seed);
  const uint64_t two_32 = uint64_t{1} << 32, two_62 = uint64_t{1} << 62;
  struct { uint64_t start, end; } spans[] = {
      {3, 3000001},
      {two_32 - 1500001, two_32 + 1500001},
      {two_62 - 2000001, two_62 - 1},
  };
  for (const auto& span : spans) {
    const std::vector<uint64_t> cuts = random_cuts(span.start, span.end, &random);
    // The bound the program uses with the default qmax: the square root.
    const uint32_t qmax = static_cast<uint32_t>(std::sqrt(static_cast<long double>(span.end)));
    ASSERT_TRUE(sieve_cursor_gives_primes(span.end, qmax));
    prime_table_extend(qmax);
    const std::vector<tally> pool = block_pool_tallies(cuts, qmax);
#if CORVANE_PRIMESIEVE
    prime_table_free();
#else
    // Without the library the streams sieve too, with the table.
    prime_table_extend(prime_stream_table_limit(span.end));
#endif
    const std::vector<tally> library = library_tallies(cuts);
    SCOPED_TRACE(testing::Message() << "[" << span.start << ", " << span.end << "), " << cuts.size() - 1 << " ranges");
    ASSERT_EQ(pool.size(), library.size());
    tally total;
    for (size_t i = 0; i < pool.size(); i++) {
      EXPECT_TRUE(pool[i] == library[i]) << "[" << cuts[i] << ", " << cuts[i + 1] << "): block sieve " << pool[i].count
                                         << " candidates, library " << library[i].count;
      total.count += pool[i].count;
    }
    // A restart lands on the same primes as going on (near 2^62 a restart
    // costs seconds: three of them).
    for (size_t i : {size_t{0}, pool.size() / 2, pool.size() - 1})
      EXPECT_TRUE(restarted_tally(cuts[i], cuts[i + 1]) == library[i]) << "restarted at " << cuts[i];
    EXPECT_GT(total.count, 20000u);  // the spans are not empty by mistake
    EXPECT_GT(cuts.size(), 12u);
    prime_table_free();
  }
}

}  // namespace

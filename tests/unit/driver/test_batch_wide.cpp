// The workers' bit loop at a wide width: full batches of the width in
// increasing order, the rest kept for the next chunk or the flush.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "driver/workers.h"
#include "driver/workers_internal.h"

namespace {

// Emptied by fresh_state, so a test calls that before its first scan; otherwise batches of an
// earlier test would be counted.
std::vector<std::vector<uint64_t>> wide_batches;
// Copies the primes out so that they can be compared after scan_chunk has returned; the index
// checked is the one fresh_state sets.
void record_wide_batch(search_state*, int thread_index, const uint64_t* primes, uint32_t count) {
  EXPECT_EQ(thread_index, 3);
  wide_batches.emplace_back(primes, primes + count);
}

worker_batch_state fresh_state() {
  wide_batches.clear();
  worker_batch_state state;
  state.thread_index = 3;
  return state;
}

TEST(scan_chunk_at_a_width, hands_on_full_batches_of_the_width_and_keeps_the_rest) {
  struct width_case {
    uint32_t width, full, extra;
  } cases[] = {{64, 0, 0}, {64, 0, 63}, {64, 1, 0}, {64, 3, 17}, {5, 7, 4}, {1, 9, 0}, {63, 2, 62}};
  for (const width_case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + ", " + std::to_string(c.full) + " full + " +
                 std::to_string(c.extra));
    worker_batch_state state = fresh_state();
    const uint32_t total = c.width * c.full + c.extra;
    std::vector<uint32_t> chunk(16, 0);
    std::vector<uint64_t> expected;
    for (uint32_t i = 0; i < total; i++) {
      // Since 37 is odd, i * 37 mod 512 gives a different t for each i below 512, and the totals
      // here reach at most 209. For i = 14, 518 mod 512 is 6, so bit 6 of word 0 is set.
      uint32_t t = (i * 37) % 512;  // spread over the words, ascending after sorting
      chunk[t / 32] |= 1u << (t % 32);
    }
    // Bit t stands for 1001 + 2t, so bit 6 is 1013; walking t upward gives the increasing order
    // scan_chunk must keep.
    for (uint32_t t = 0; t < 512; t++)
      if ((chunk[t / 32] >> (t % 32)) & 1) expected.push_back(1001 + 2 * t);
    ASSERT_EQ(expected.size(), total);
    state.width = c.width;
    scan_chunk(&state, chunk.data(), 16, 1001, record_wide_batch);
    ASSERT_EQ(wide_batches.size(), c.full);
    ASSERT_EQ(state.fill, c.extra);
    std::vector<uint64_t> seen;
    for (const auto& batch : wide_batches) {
      EXPECT_EQ(batch.size(), c.width);
      seen.insert(seen.end(), batch.begin(), batch.end());
    }
    seen.insert(seen.end(), state.batch, state.batch + state.fill);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(state.tally.count, total);
  }
}

TEST(scan_chunk_at_a_width, random_chunks_in_a_row_match_a_bit_by_bit_reference) {
  const unsigned seed = 20261224;
  std::printf("seed %u\n", seed);
  std::mt19937_64 random(seed);
  worker_batch_state state = fresh_state();
  state.width = 64;
  // Five values near 2^62 already exceed 2^64. The rounds advance the base by at most 300 * 24 *
  // 64 = 460800, below 2^22, so the values themselves stay under 2^62.
  uint64_t base = (uint64_t{1} << 62) - (uint64_t{1} << 22) + 1;  // the sum wraps
  std::vector<uint64_t> expected;
  candidate_tally reference;
  for (int round = 0; round < 300; round++) {
    uint32_t words = 1 + uint32_t(random() % 24);
    std::vector<uint32_t> chunk(words);
    for (uint32_t& word : chunk) {
      switch (random() % 4) {
        case 0: word = 0; break;
        case 1: word = 0xFFFFFFFFu; break;
        default: word = uint32_t(random()) & uint32_t(random());
      }
    }
    for (uint64_t t = 0; t < 32ull * words; t++) {
      if (!((chunk[t / 32] >> (t % 32)) & 1)) continue;
      expected.push_back(base + 2 * t);
      reference.count++;
      reference.sum += base + 2 * t;
    }
    scan_chunk(&state, chunk.data(), words, base, record_wide_batch);
    // A word covers 32 steps of 2, hence 64. The state is not renewed between rounds, so a partly
    // filled batch carries over and is completed by later chunks.
    base += 64ull * words;
  }
  std::vector<uint64_t> seen;
  for (const auto& batch : wide_batches) {
    EXPECT_EQ(batch.size(), 64u);
    seen.insert(seen.end(), batch.begin(), batch.end());
  }
  seen.insert(seen.end(), state.batch, state.batch + state.fill);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(state.tally.count, reference.count);
  EXPECT_EQ(state.tally.sum, reference.sum);
}

}  // namespace

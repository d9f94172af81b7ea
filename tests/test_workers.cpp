/*
 * Runs scan_chunk over hand-made and random bit chunks and checks which values it hands on, which
 * it keeps back and what it tallies. Bit t of a chunk stands for base + 2 * t; the values collect
 * in the state's batch, and each full batch of four goes to the callback, here record_batch, which
 * appends it to the global batches. A scan test therefore begins with fresh_state and finds its
 * results in batches, followed by the first fill values of state.batch. The last test checks
 * run_totals on the process-wide tallies instead.
 */
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "driver/settings.h"
#include "driver/workers.h"

namespace {

// Every batch that reaches the search, in order.
std::vector<std::vector<uint64_t>> batches;
// Copies the values out during the call, so the record does not depend on what later becomes of
// the batch. The checks on the thread index and the 16-byte alignment run for each batch handed
// over.
void record_batch(int thread_index, const prime_batch* batch) {
  EXPECT_EQ(thread_index, 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(batch) % 16, 0u);
  batches.push_back({batch->p[0], batch->p[1], batch->p[2], batch->p[3]});
}

// The global record outlives a test, so it is emptied here. The index must be the one record_batch
// expects.
worker_batch_state fresh_state() {
  batches.clear();
  worker_batch_state state;
  state.thread_index = 5;
  return state;
}

// Chunk words with the given bit numbers set.
std::vector<uint32_t> chunk_with_bits(uint32_t words, const std::vector<uint32_t>& bits) {
  std::vector<uint32_t> chunk(words, 0);
  // Bit 40, for example, is bit 8 of word 1. Each number must be below 32 * words; order and
  // repeats do not matter.
  for (uint32_t t : bits) chunk[t / 32] |= 1u << (t % 32);
  return chunk;
}

TEST(scan_chunk, zero_chunk_gives_nothing) {
  worker_batch_state state = fresh_state();
  std::vector<uint32_t> chunk(32, 0);
  scan_chunk(&state, chunk.data(), 32, 1001, record_batch);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(state.tally.count, 0u);
  EXPECT_EQ(state.tally.sum, 0u);
  EXPECT_EQ(state.fill, 0u);
}

TEST(scan_chunk, bits_0_and_31_of_word_2) {
  worker_batch_state state = fresh_state();
  std::vector<uint32_t> chunk(4, 0);
  // Bits 64 and 95 of the chunk, hence base + 128 and base + 190. Both are tallied although no
  // batch has gone out yet.
  chunk[2] = 0x80000001u;
  const uint64_t base = 1000001;
  scan_chunk(&state, chunk.data(), 4, base, record_batch);
  EXPECT_TRUE(batches.empty());
  ASSERT_EQ(state.fill, 2u);
  EXPECT_EQ(state.batch.p[0], base + 128);
  EXPECT_EQ(state.batch.p[1], base + 190);
  EXPECT_EQ(state.tally.count, 2u);
  EXPECT_EQ(state.tally.sum, 2 * base + 318);
}

TEST(scan_chunk, full_batches_of_four_and_the_rest_left_for_the_flush) {
  for (uint32_t k : {0u, 1u, 5u}) {
    for (uint32_t extra : {0u, 3u}) {
      worker_batch_state state = fresh_state();
      std::vector<uint32_t> bits;
      for (uint32_t i = 0; i < 4 * k + extra; i++) bits.push_back(3 * i + 1);
      std::vector<uint32_t> chunk = chunk_with_bits(8, bits);
      scan_chunk(&state, chunk.data(), 8, 3, record_batch);
      // Fatal on a wrong count, because the loop below indexes batches by it.
      ASSERT_EQ(batches.size(), k) << "4 * " << k << " + " << extra;
      EXPECT_EQ(state.fill, extra);
      for (uint32_t i = 0; i < 4 * k; i++) EXPECT_EQ(batches[i / 4][i % 4], 3 + 2 * bits[i]);
      for (uint32_t i = 0; i < extra; i++) EXPECT_EQ(state.batch.p[i], 3 + 2 * bits[4 * k + i]);
    }
  }
}

TEST(scan_chunk, a_partial_batch_carries_over_to_the_next_chunk) {
  worker_batch_state state = fresh_state();
  std::vector<uint32_t> first = chunk_with_bits(2, {5, 40});
  // The first chunk's two words span 2 * 64 = 128, so this one starts at 101 + 128 = 229. Its bits
  // come out in ascending order: 229 and 249 complete the batch, 355 stays behind.
  std::vector<uint32_t> second = chunk_with_bits(2, {0, 63, 10});
  scan_chunk(&state, first.data(), 2, 101, record_batch);
  scan_chunk(&state, second.data(), 2, 229, record_batch);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<uint64_t>{111, 181, 229, 249}));
  ASSERT_EQ(state.fill, 1u);
  EXPECT_EQ(state.batch.p[0], 355u);
  EXPECT_EQ(state.tally.count, 5u);
  EXPECT_EQ(state.tally.sum, 111u + 181 + 229 + 249 + 355);
}

TEST(scan_chunk, random_chunks_match_a_bit_by_bit_reference) {
  const unsigned seed = 20261222;
  std::printf("seed %u\n", seed);
  std::mt19937_64 random(seed);
  worker_batch_state state = fresh_state();
  // Start high so that the sum wraps around modulo 2^64.
  uint64_t base = (1ull << 62) - (1ull << 20) + 1;
  std::vector<uint64_t> expected;
  thread_tally reference;
  for (int round = 0; round < 200; round++) {
    uint32_t words = 1 + static_cast<uint32_t>(random() % 40);
    std::vector<uint32_t> chunk(words);
    for (uint32_t& word : chunk) {
      switch (random() % 4) {
        case 0: word = 0; break;
        case 1: word = 0xFFFFFFFFu; break;
        // ANDing two random words leaves about a quarter of the bits set, between the empty and
        // full words above.
        default: word = static_cast<uint32_t>(random()) & static_cast<uint32_t>(random());
      }
    }
    for (uint64_t t = 0; t < 32ull * words; t++) {
      if (!((chunk[t / 32] >> (t % 32)) & 1)) continue;
      uint64_t p = base + 2 * t;
      expected.push_back(p);
      reference.count++;
      reference.sum += p;
    }
    scan_chunk(&state, chunk.data(), words, base, record_batch);
    // 32 bits a word, 2 apart. The state is kept between rounds, so partial batches cross chunk
    // borders.
    base += 64ull * words;
  }
  std::vector<uint64_t> seen;
  for (const auto& batch : batches) seen.insert(seen.end(), batch.begin(), batch.end());
  for (unsigned i = 0; i < state.fill; i++) seen.push_back(state.batch.p[i]);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(state.tally.count, reference.count);
  EXPECT_EQ(state.tally.sum, reference.sum);
  // Every candidate is near 2^62, so more than four of them wrap the sum.
  EXPECT_GT(reference.count, 4u);
}

TEST(run_totals, add_the_base_and_the_workers_in_use_with_wrap_around) {
  settings_reset();
  run_settings.threads = 2;
  // The base sum is 2^64 - 1, so adding 5 and 7 wraps to 11.
  tally_base = {1, 0xFFFFFFFFFFFFFFFFull};
  worker_tallies[0] = {2, 5};
  worker_tallies[1] = {3, 7};
  worker_tallies[2] = {1000, 1000};  // not a worker of this run
  thread_tally totals = run_totals();
  EXPECT_EQ(totals.count, 6u);
  EXPECT_EQ(totals.sum, 11u);
  // The tallies are global and would leak into other tests; the checks above are non-fatal, so
  // this is reached even when they fail.
  tally_base = {};
  for (thread_tally& tally : worker_tallies) tally = {};
}

}  // namespace

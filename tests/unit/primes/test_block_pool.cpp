/*
 * Checks the block pool, which sieves a range of odd numbers block by block into a few reused
 * slots and hands the bits out in chunks. A worker loops over pool_next_chunk, reads the words it
 * points to and gives the chunk back with pool_release_chunk, until the returned base reaches
 * pool->cursor->end. The single-threaded tests fix the size rules, the order of sieving and the
 * behaviour at the end of a range; the last test lets up to 32 threads share one pool. Expected
 * bits come from a separate cursor or from the reference helpers, not from the pool itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "primes/block_pool.h"
#include "primes/prime_table.h"
#include "primes/sieve_cursor.h"
#include "support/sieve_reference.h"

namespace {

// The prime table is shared by the tests and set up anew around each one. Tests that sieve with
// larger primes extend it themselves, and they destroy their pools in the body, so the table is
// freed only after the pools are gone.
class block_pool_test : public ::testing::Test {
 protected:
  void SetUp() override { prime_table_extend(0); }
  void TearDown() override { prime_table_free(); }
};

TEST_F(block_pool_test, sizes_are_normalised_into_whole_chunks_per_block) {
  // The first three columns are the request, with sizes in bytes; the last three are the result,
  // with the chunk in 32-bit words. Slot counts are held between 2 and 4: 0 and 1 give 2, 9 gives
  // 4.
  struct {
    uint32_t chunk_size, block_size, blocks;
    uint32_t chunk_words, chunks_per_block, slot_count;
  } cases[] = {
      {128, 32768, 2, 32, 256, 2},          // the defaults
      {5, 10, 2, 2, 2, 2},                  // chunk raised to 8, block to two chunks
      {0, 0, 0, 2, 2, 2},
      {20, 50, 1, 5, 2, 2},                 // block 48, of which 40 bytes make chunks
      {1024, 2047, 3, 256, 2, 3},           // below two chunks: exactly two
      {1024, 3000, 4, 256, 2, 4},           // 952 bytes dropped
      {131072, 134217728, 9, 32768, 1024, 4},
      {128, 0xFFFFFFFF, 0xFFFFFFFF, 32, 1u << 21, 4},  // block cut to 2^28 bytes
      {0xFFFFFFFF, 16, 2, 1u << 25, 2, 2},  // chunk held to 2^27 so that two fit in 2^28 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "chunk " << c.chunk_size << " block " << c.block_size << " blocks " << c.blocks);
    block_pool* pool = pool_create(3, 5, 0, c.chunk_size, c.block_size, c.blocks);
    EXPECT_EQ(pool->chunk_words, c.chunk_words);
    EXPECT_EQ(pool->chunks_per_block, c.chunks_per_block);
    EXPECT_EQ(pool->block_words, c.chunk_words * c.chunks_per_block);
    EXPECT_EQ(pool->chunk_bits, 32 * c.chunk_words);
    // The largest block is 2^28 bytes, or 2^31 bits, so the bit count still fits in 32 bits.
    EXPECT_EQ(pool->block_bits, 32 * pool->block_words);
    EXPECT_EQ(pool->slot_count, c.slot_count);
    EXPECT_EQ(pool->free_slots, c.slot_count);
    // Before the first chunk is requested no slot is current, which the pool shows by an index one
    // past the last slot.
    EXPECT_EQ(pool->current, c.slot_count);
    pool_destroy(pool);
  }
}

// A chunk of 128 bytes has 1024 bits, one for each odd number, so it spans 2048 numbers; 256 such
// chunks make a block of 524288. The 600 chunks end inside block 2, which reuses slot 0.
TEST_F(block_pool_test, default_sizes_step_chunks_by_2048_and_blocks_by_524288) {
  block_pool* pool = pool_create(1000000, 3000000, 0, 128, 32768, 2);
  uint64_t previous = 0;
  const uint32_t* words = nullptr;
  for (int i = 0; i < 600; i++) {
    uint64_t base = pool_next_chunk(pool, &words);
    if (i > 0) {
      EXPECT_EQ(base - previous, 2048u);
    }
    previous = base;
    pool_release_chunk(pool, base);
  }
  // Slot 1 already holds block 3 here, sieved ahead while block 2 is being handed out. If it still
  // held block 1, the unsigned difference would wrap around.
  EXPECT_EQ(pool->slots[1].base - pool->slots[0].base, 524288u);
  pool_destroy(pool);
}

// One worker, two slots, 4 chunks a block over five and a half blocks.
TEST_F(block_pool_test, one_worker_sieves_one_block_ahead_and_takes_chunks_in_order) {
  const uint64_t start = 1001;
  const uint64_t block_span = 2 * 32 * 8, chunk_span = block_span / 4;
  // With a block span of 512 and a chunk span of 128, the end is 3699. Block 5 starts at 3561 and
  // has 138 numbers left: one full chunk and one with 10 numbers.
  const uint64_t end = start + 5 * block_span + chunk_span + 10;
  block_pool* pool = pool_create(start, end, 0, 8, 32, 2);
  EXPECT_EQ(pool_position(pool), start);
  sieve_cursor* reference =
      sieve_cursor_create(current_prime_table().primes, current_prime_table().count, start, end, 0);

  const uint32_t* words = nullptr;
  uint64_t expected_base = start;
  uint32_t block_index = 0;
  for (;;) {
    const uint32_t* before = words;
    uint64_t base = pool_next_chunk(pool, &words);
    if (base >= pool->cursor->end) {
      // At the end of the range the caller's pointer is left as it was.
      EXPECT_EQ(words, before);
      break;
    }
    uint32_t chunk = static_cast<uint32_t>((base - start) / chunk_span % 4);
    block_index = static_cast<uint32_t>((base - start) / block_span);
    SCOPED_TRACE(testing::Message() << "block " << block_index << " chunk " << chunk);
    EXPECT_EQ(base, expected_base);
    expected_base += chunk_span;
    // Block b is in slot b % 2; block b + 1 is sieved as chunk 1 of block b
    // is handed out, or with chunk 0 of block b itself after the first.
    EXPECT_EQ(words, pool->slots[block_index % 2].words + 2 * chunk);
    uint64_t sieved_to = pool->cursor->start;
    // The cursor's start shows how far sieving has gone. The first call leaves it at 1513, the
    // second at 2025; the fifth, chunk 0 of block 1, moves it to 2537, since block 0's slot has
    // been released by then.
    uint64_t expected_sieved = std::min(start + (block_index + (chunk == 0 && block_index == 0 ? 1 : 2)) * block_span, pool->cursor->end);
    EXPECT_EQ(sieved_to, expected_sieved);
    if (chunk == 0) {
      uint32_t expected_words[8] = {};
      uint64_t reference_base = 0;
      // The reference advances a whole block of 8 words per call, so it must be called once per
      // block to stay in step with the pool.
      sieve_cursor_next_block(reference, &reference_base, expected_words, 8);
      EXPECT_EQ(reference_base, base);
      // The last block's data is followed by zero words up to the chunk's end.
      for (uint32_t i = 0; i < 8 && base + 64 * i < end; i++)
        EXPECT_EQ(pool->slots[block_index % 2].words[i], expected_words[i]) << "word " << i;
    }
    // The position is the base of the next chunk to hand out, so it moves on with the handout and
    // not with the release.
    EXPECT_EQ(pool_position(pool), base + chunk_span);
    pool_release_chunk(pool, base);
  }
  EXPECT_EQ(block_index, 5u);
  EXPECT_EQ(expected_base, start + 5 * block_span + 2 * chunk_span);  // the part chunk is the last
  EXPECT_TRUE(pool->exhausted);
  // The position moves by whole chunks and ends at 3817, past the end of 3699, so this can't be an
  // equality.
  EXPECT_GE(pool_position(pool), pool->cursor->end);
  EXPECT_EQ(pool_next_chunk(pool, &words), pool->cursor->end);
  sieve_cursor_free(reference);
  pool_destroy(pool);
}

TEST_F(block_pool_test, last_block_pads_its_last_chunk_with_zero_words) {
  // Blocks of 2 chunks of 2 words (256 numbers); the third block holds 3
  // data words and goes into slot 0, whose 4th word still holds block 0's.
  const uint64_t start = 3, end = 3 + 2 * 256 + 2 * 32 * 3 - 20;
  block_pool* pool = pool_create(start, end, 0, 8, 16, 2);
  const uint32_t* words = nullptr;
  for (uint64_t expected = start; expected < start + 2 * 256; expected += 128) {
    ASSERT_EQ(pool_next_chunk(pool, &words), expected);
    pool_release_chunk(pool, expected);
  }
  EXPECT_EQ(pool_next_chunk(pool, &words), start + 512);
  EXPECT_EQ(words, pool->slots[0].words);
  // The flag changes when the last chunk is handed out, not when the last block is sieved.
  EXPECT_FALSE(pool->exhausted);
  pool_release_chunk(pool, start + 512);
  EXPECT_EQ(pool_next_chunk(pool, &words), start + 512 + 128);
  EXPECT_EQ(words, pool->slots[0].words + 2);
  // This word starts at 643, a prime, and covers the last 22 odd numbers below the end of 687.
  EXPECT_NE(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_TRUE(pool->exhausted);
  EXPECT_EQ(pool_next_chunk(pool, &words), pool->cursor->end);
  pool_destroy(pool);
}

// An even start moves up to the next odd number, so 4 becomes 5 and both ranges are empty. The two
// flags are checked after the first request, which is what finds that there is nothing to sieve.
TEST_F(block_pool_test, empty_ranges_return_the_end_at_once) {
  for (uint64_t start : {4u, 5u}) {
    block_pool* pool = pool_create(start, 5, 0, 128, 32768, 2);
    EXPECT_EQ(pool_position(pool), 5u);
    const uint32_t* words = nullptr;
    EXPECT_EQ(pool_next_chunk(pool, &words), 5u);
    EXPECT_TRUE(pool->sieving_done);
    EXPECT_TRUE(pool->exhausted);
    EXPECT_EQ(pool_next_chunk(pool, &words), 5u);
    pool_destroy(pool);
  }
}

// Takes every chunk with one worker and returns the numbers of its set
// bits; counts the chunks handed out.
std::vector<uint64_t> drain(block_pool* pool, uint32_t* chunks) {
  std::vector<uint64_t> numbers;
  const uint32_t* words = nullptr;
  *chunks = 0;
  for (uint64_t base; (base = pool_next_chunk(pool, &words)) < pool->cursor->end; ++*chunks) {
    // Bit t of word i stands for base + 2 * (32 * i + t), so bit 3 of word 1 is base + 70. Words
    // and bits are read upwards, which leaves the numbers sorted for a direct comparison.
    for (uint32_t i = 0; i < pool->chunk_words; i++)
      for (uint32_t t = 0; t < 32; t++)
        if (words[i] >> t & 1) numbers.push_back(base + 2 * (32 * i + t));
    pool_release_chunk(pool, base);
  }
  return numbers;
}

TEST_F(block_pool_test, chunks_hold_exactly_the_survivors_for_any_sizes) {
  prime_table_extend(70000);
  std::vector<uint32_t> primes = small_odd_primes(70000);
  const uint64_t two_32 = uint64_t{1} << 32;
  // A qmax of 0 means sieving up to the square root of the end: 141 for 20000. In the last two
  // ranges 60000 is far below the root, so composites with only larger prime factors survive too
  // and are expected.
  struct { uint64_t start, end; uint32_t qmax, bound; } ranges[] = {
      {0, 20000, 0, 141},
      {two_32 - 4000, two_32 + 4000, 0, 65536},
      {1000000000000001ull, 1000000000005001ull, 60000, 60000},
      {(uint64_t{1} << 62) - 4000, uint64_t{1} << 62, 60000, 60000},
  };
  struct { uint32_t chunk_size, block_size, blocks; } sizes[] = {{8, 16, 2}, {12, 100, 3}, {64, 1024, 4}, {128, 32768, 2}};
  for (const auto& r : ranges)
    for (const auto& s : sizes) {
      SCOPED_TRACE(testing::Message() << "[" << r.start << ", " << r.end << ") chunk " << s.chunk_size << " block " << s.block_size);
      block_pool* pool = pool_create(r.start, r.end, r.qmax, s.chunk_size, s.block_size, s.blocks);
      // Both limits are read before draining because sieving moves the cursor's start forward.
      uint64_t first = pool->cursor->start, odd_end = pool->cursor->end;
      uint32_t chunks = 0;
      std::vector<uint64_t> numbers = drain(pool, &chunks);
      std::vector<uint64_t> expected;
      for (uint64_t n = first; n < odd_end; n += 2)
        if (survives_bound(n, r.bound, primes)) expected.push_back(n);
      EXPECT_EQ(numbers, expected);
      // The number of odd values divided by the bits of a chunk, rounded up: 2500 values in chunks
      // of 64 bits take 40 chunks.
      EXPECT_EQ(chunks, (odd_end - first) / 2 / pool->chunk_bits + ((odd_end - first) / 2 % pool->chunk_bits != 0));
      pool_destroy(pool);
    }
}

TEST_F(block_pool_test, a_range_ending_on_a_block_boundary_has_no_empty_block_after_it) {
  const uint64_t start = 1001, end = start + 3 * 2 * 32 * 8;  // three blocks of 8 words
  block_pool* pool = pool_create(start, end, 0, 16, 32, 2);
  uint32_t chunks = 0;
  drain(pool, &chunks);
  EXPECT_EQ(chunks, 6u);
  EXPECT_EQ(pool->cursor->start, pool->cursor->end);
  EXPECT_TRUE(pool->sieving_done);
  pool_destroy(pool);
}

// Each thread fills its own result, and the test reads them only after joining, so no lock is
// needed.
struct stress_worker_result {
  std::vector<uint64_t> bases, numbers;
  uint32_t reused_chunks = 0;  // chunks whose words changed before their release
};

void stress_worker(block_pool* pool, stress_worker_result* result, std::atomic<uint32_t>* finished) {
  const uint32_t* words = nullptr;
  std::vector<uint32_t> copy(pool->chunk_words);
  for (uint64_t base; (base = pool_next_chunk(pool, &words)) < pool->cursor->end;) {
    result->bases.push_back(base);
    // The copy is compared with the live words just before the release. A difference means that
    // the slot was sieved again while this worker still held a chunk of it.
    std::copy(words, words + pool->chunk_words, copy.begin());
    for (uint32_t i = 0; i < pool->chunk_words; i++)
      for (uint32_t t = 0; t < 32; t++)
        if (copy[i] >> t & 1) result->numbers.push_back(base + 2 * (32 * i + t));
    if (result->bases.size() % 7 == 0) std::this_thread::yield();  // let the others overtake
    if (!std::equal(copy.begin(), copy.end(), words)) result->reused_chunks++;
    pool_release_chunk(pool, base);
  }
  // Counted after the worker's last call into the pool, so the main thread can notice a stuck
  // worker without blocking in a join.
  finished->fetch_add(1);
}

TEST_F(block_pool_test, many_workers_share_every_chunk_exactly_once_in_ascending_order) {
  const uint64_t start = 1000001, end = 4000000;
  prime_table_extend(2001);
  const std::vector<uint64_t> expected = reference_survivors(start, end, 2000);
  for (uint32_t threads : {2u, 8u, 32u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    block_pool* pool = pool_create(start, end, 0, 64, 1024, 3);
    // Sized up front because the threads keep pointers to the elements, which must not move.
    std::vector<stress_worker_result> results(threads);
    std::atomic<uint32_t> finished{0};
    std::vector<std::thread> workers;
    for (uint32_t i = 0; i < threads; i++) workers.emplace_back(stress_worker, pool, &results[i], &finished);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished.load() < threads) {
      if (std::chrono::steady_clock::now() > deadline) {
        fprintf(stderr, "block pool deadlock: %u of %u workers finished\n", finished.load(), threads);
        // Stuck threads can't be joined, and destroying a joinable std::thread would terminate the
        // program, so the process exits at once without running destructors.
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread& worker : workers) worker.join();

    std::vector<uint64_t> bases, numbers;
    for (const stress_worker_result& r : results) {
      // Bases are handed out in ascending order over all workers, so the share of any one worker
      // must ascend as well, though with gaps.
      EXPECT_TRUE(std::is_sorted(r.bases.begin(), r.bases.end()));
      EXPECT_EQ(r.reused_chunks, 0u);
      bases.insert(bases.end(), r.bases.begin(), r.bases.end());
      numbers.insert(numbers.end(), r.numbers.begin(), r.numbers.end());
    }
    std::sort(bases.begin(), bases.end());
    std::sort(numbers.begin(), numbers.end());
    ASSERT_FALSE(bases.empty());
    uint64_t chunk_span = 2 * uint64_t{pool->chunk_bits};
    // After sorting, a base handed out twice or skipped would shift the ones after it off this
    // even spacing. A chunk missing at the tail would not show here, which is why the last one
    // must also reach the end.
    for (size_t i = 0; i < bases.size(); i++) ASSERT_EQ(bases[i], start + i * chunk_span) << "chunk " << i;
    EXPECT_GE(bases.back() + chunk_span, end);
    EXPECT_EQ(numbers, expected);  // every prime in exactly one chunk
    // Every chunk was released into its own slot: all slots are free again.
    for (uint32_t i = 0; i < pool->slot_count; i++) EXPECT_EQ(pool->slots[i].released, pool->chunks_per_block);
    EXPECT_EQ(pool->free_slots, pool->slot_count);
    EXPECT_EQ(pool->waiting, 0u);
    pool_destroy(pool);
  }
}

}  // namespace

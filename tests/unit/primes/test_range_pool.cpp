#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "primes/prime_stream.h"
#include "primes/prime_table.h"
#include "primes/range_pool.h"
#include "primes/sieve_cursor.h"
#include "support/prime_reference.h"

namespace {

bool never_interrupted() { return false; }

pool_range* take(range_pool* pool, uint64_t width) {
  pool_range* record = nullptr;
  EXPECT_EQ(range_pool_take(pool, {width, 0}, never_interrupted, &record), range_taken);
  return record;
}

TEST(range_pool, ranges_follow_each_other_with_clamped_widths_and_shrink_towards_the_end) {
  // 1 worker over [1001, 1001 + 10^6): its share is all that is left.
  range_pool pool;
  range_pool_init(&pool, 1000, 1001000, 1, 100, 100000);
  struct { uint64_t asked, start, end; } cases[] = {
      {5000, 1001, 6001},        // as asked
      {7, 6001, 6101},           // raised to the minimum
      {3333, 6101, 9433},        // made even
      {900000, 9433, 109433},    // cut to the maximum
      {100000, 109433, 209433},  // left 891568: the share does not bind
  };
  for (const auto& c : cases) {
    pool_range* record = take(&pool, c.asked);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->start, c.start) << c.asked;
    EXPECT_EQ(record->end, c.end) << c.asked;
    EXPECT_EQ(record->reached.load(), c.start);
    range_pool_finish(&pool, record);
  }
  // Towards the end the share binds, down to a quarter of the asked width.
  uint64_t previous_width = 100000;
  bool shrank = false;
  for (;;) {
    pool_range* record = nullptr;
    range_take_result result = range_pool_take(&pool, {100000, 0}, never_interrupted, &record);
    if (result == range_pool_exhausted) break;
    ASSERT_EQ(result, range_taken);
    const uint64_t width = record->end - record->start;
    EXPECT_EQ(record->start % 2, 1u);
    EXPECT_LE(width, previous_width);
    EXPECT_TRUE(width >= 25000 || record->end == 1001001) << width;
    shrank |= width < 100000;
    previous_width = width;
    range_pool_finish(&pool, record);
  }
  EXPECT_TRUE(shrank);
  EXPECT_EQ(range_pool_position(&pool), 1001001u);  // the end made odd
}

TEST(range_pool, empty_and_one_number_spans) {
  range_pool pool;
  range_pool_init(&pool, 4, 5, 1, 2, 100);  // both become 5: nothing
  pool_range* record = nullptr;
  EXPECT_EQ(range_pool_take(&pool, {10, 0}, never_interrupted, &record), range_pool_exhausted);
  EXPECT_EQ(range_pool_position(&pool), 5u);
  range_pool_init(&pool, 0, 5, 1, 2, 100);  // start raised to 3: the one number 3
  record = take(&pool, 10);
  EXPECT_EQ(record->start, 3u);
  EXPECT_EQ(record->end, 5u);
}

// The position is the lowest candidate not taken, and the tally covers
// exactly the candidates below it, whatever the ranges above have done.
TEST(range_pool, position_and_tally_follow_the_lowest_open_range) {
  range_pool pool;
  range_pool_init(&pool, 101, 1001, 3, 2, 1000);
  pool_range* a = take(&pool, 100);  // [101, 201)
  pool_range* b = take(&pool, 100);  // [201, 301)
  pool_range* c = take(&pool, 100);  // [301, 401)
  EXPECT_EQ(range_pool_position(&pool), 101u);

  // b is done and c half way before a has moved: nothing is below 101.
  b->tally = {2, 211 + 223};
  range_pool_finish(&pool, b);
  c->reached.store(351);
  c->tally = {1, 307};
  EXPECT_EQ(range_pool_position(&pool), 101u);
  EXPECT_EQ(range_pool_tally(&pool).count, 0u);

  // a half way: its part alone.
  a->reached.store(151);
  a->tally = {3, 101 + 103 + 107};
  EXPECT_EQ(range_pool_position(&pool), 151u);
  EXPECT_EQ(range_pool_tally(&pool).count, 3u);
  EXPECT_EQ(range_pool_tally(&pool).sum, 311u);

  // a done: a and b retire, c's part counts.
  a->tally = {5, 311 + 109 + 113};
  range_pool_finish(&pool, a);
  EXPECT_EQ(range_pool_position(&pool), 351u);
  candidate_tally below = range_pool_tally(&pool);
  EXPECT_EQ(below.count, 5u + 2 + 1);
  EXPECT_EQ(below.sum, 533u + 434 + 307);

  // All handed out ranges done: the start of the next.
  range_pool_finish(&pool, c);
  EXPECT_EQ(range_pool_position(&pool), 401u);
}

bool always_interrupted() { return true; }

// However far one range lags, the others go on taking ranges: the done ones
// above it merge, and the position and tally wait for it alone.
TEST(range_pool, a_lagging_range_holds_no_other_worker_back) {
  range_pool pool;
  range_pool_init(&pool, 3, 3 + 4000000, 2, 2, 1000);
  pool_range* low = take(&pool, 1000);  // [3, 1003)
  candidate_tally above;
  for (unsigned i = 0; i < 4 * range_ledger_capacity; i++) {
    pool_range* record = nullptr;
    // Interrupted at once if it had to wait: it must not.
    ASSERT_EQ(range_pool_take(&pool, {1000, 0}, always_interrupted, &record), range_taken) << i;
    record->tally = {1, record->start};
    tally_add(&above, record->tally);
    range_pool_finish(&pool, record);
    ASSERT_EQ(pool.live, 2u) << i;  // the low one and the merged rest
  }
  low->reached.store(501);
  low->tally = {7, 77};
  EXPECT_EQ(range_pool_position(&pool), 501u);
  EXPECT_EQ(range_pool_tally(&pool).count, 7u);
  low->tally = {10, 100};
  range_pool_finish(&pool, low);
  EXPECT_EQ(pool.live, 0u);
  EXPECT_EQ(range_pool_position(&pool), 3u + 1000 * (4 * range_ledger_capacity + 1));
  EXPECT_EQ(range_pool_tally(&pool).count, 10 + above.count);
  EXPECT_EQ(range_pool_tally(&pool).sum, 100 + above.sum);
}

// Once everything is handed out, a free worker takes the upper half of the
// largest unclaimed tail, and the owner's claims stop where it was cut.
TEST(range_pool, the_unclaimed_tail_of_an_open_range_is_split_off) {
  range_pool pool;
  range_pool_init(&pool, 3, 4003, 1, 2, 4000);
  pool_range* a = take(&pool, 2000);  // [3, 2003)
  pool_range* b = take(&pool, 2000);  // [2003, 4003)
  ASSERT_EQ(a->end, 2003u);
  ASSERT_EQ(b->end, 4003u);
  EXPECT_EQ(range_pool_claim(&pool, a, 100), 103u);
  EXPECT_EQ(range_pool_claim(&pool, a, 101), 203u);  // made even
  EXPECT_EQ(range_pool_claim(&pool, b, 5000), 4003u);  // all of b
  EXPECT_EQ(range_pool_claim(&pool, b, 5000), 4003u);  // nothing more: b ends there

  // a has 1800 unclaimed: its upper 900 go, a quarter of 3600 is enough.
  pool_range* tail = nullptr;
  ASSERT_EQ(range_pool_take(&pool, {3600, 0}, never_interrupted, &tail), range_taken);
  EXPECT_EQ(tail->start, 1103u);
  EXPECT_EQ(tail->end, 2003u);
  EXPECT_EQ(tail->reached.load(), 1103u);
  EXPECT_EQ(a->end, 1103u);
  EXPECT_EQ(range_pool_claim(&pool, a, 5000), 1103u);
  EXPECT_EQ(range_pool_claim(&pool, a, 5000), 1103u);
  // Left: a nothing, b nothing, the tail 900, whose half is below a quarter
  // of 2000: nothing worth a restart, so the taker waits.
  pool_range* none = nullptr;
  EXPECT_EQ(range_pool_take(&pool, {2000, 0}, always_interrupted, &none), range_wait_interrupted);
  // A narrower taker may split the tail again.
  ASSERT_EQ(range_pool_take(&pool, {1000, 0}, never_interrupted, &none), range_taken);
  EXPECT_EQ(none->start, 1553u);
  EXPECT_EQ(tail->end, 1553u);

  // Done out of order: the position is a's until a is done.
  tail->tally = {1, 1109};
  range_pool_finish(&pool, tail);
  b->tally = {2, 2003 + 2011};
  range_pool_finish(&pool, b);
  a->reached.store(51);
  a->tally = {3, 3 + 5 + 7};
  EXPECT_EQ(range_pool_position(&pool), 51u);
  EXPECT_EQ(range_pool_tally(&pool).count, 3u);
  a->tally = {4, 3 + 5 + 7 + 11};
  range_pool_finish(&pool, a);
  EXPECT_EQ(range_pool_position(&pool), 1553u);  // the second tail is open
  none->tally = {5, 5};
  range_pool_finish(&pool, none);
  EXPECT_EQ(range_pool_position(&pool), 4003u);
  EXPECT_EQ(range_pool_tally(&pool).count, 4u + 1 + 2 + 5);
  EXPECT_EQ(range_pool_tally(&pool).sum, 26u + 1109 + 4014 + 5);
  EXPECT_EQ(range_pool_take(&pool, {10, 0}, never_interrupted, &none), range_pool_exhausted);
}

// With both paces known the taker gets the part that lets both end
// together, its own restart (a sixteenth of its width's time) counted; a
// tail its owner ends sooner than that restart is left alone.
TEST(range_pool, a_tail_is_split_by_the_paces_of_both_workers) {
  range_pool pool;
  range_pool_init(&pool, 3, 2000003, 1, 2, 4000000);
  pool_range* slow = take(&pool, 2000000);  // all of it, nothing claimed
  ASSERT_EQ(slow->end, 2000003u);
  // The owner does 1000 numbers a second: 2000 s left. The taker does 9000
  // and restarts in 16000 / 16 / 9000 s: x = (2000 - 1/9) / (1/1000 + 1/9000).
  slow->pace.store(1000);
  pool_range* tail = nullptr;
  ASSERT_EQ(range_pool_take(&pool, {16000, 9000}, never_interrupted, &tail), range_taken);
  EXPECT_NEAR(static_cast<double>(tail->end - tail->start), 1799900, 2);
  EXPECT_EQ((tail->end - tail->start) % 2, 0u);
  EXPECT_EQ(tail->end, 2000003u);
  EXPECT_EQ(slow->end, tail->start);
  // A fast owner of the rest: 200100 numbers at 10^9 a second end long
  // before the taker's restart would.
  slow->pace.store(1000000000);
  tail->pace.store(1000000000);
  pool_range* none = nullptr;
  EXPECT_EQ(range_pool_take(&pool, {16000, 9000}, always_interrupted, &none), range_wait_interrupted);
}

// What a worker may hold claimed ahead: its pace's share of what nobody has
// claimed, among the open ranges' paces; no limit while a pace is unknown.
TEST(range_pool, the_share_ahead_follows_the_paces) {
  range_pool pool;
  range_pool_init(&pool, 3, 10003, 1, 2, 100000);
  pool_range* a = take(&pool, 2000);  // [3, 2003)
  pool_range* b = take(&pool, 2000);  // [2003, 4003); 6000 never handed out
  EXPECT_EQ(range_pool_claim(&pool, a, 1000), 1003u);  // 1000 of a unclaimed
  a->pace.store(1000);
  EXPECT_EQ(range_pool_share_ahead(&pool, 1000), UINT64_MAX);  // b's pace unknown
  b->pace.store(3000);
  EXPECT_EQ(range_pool_share_ahead(&pool, 1000), 2250u);  // 9000 unclaimed x 1/4
  EXPECT_EQ(range_pool_share_ahead(&pool, 3000), 6750u);
  EXPECT_EQ(range_pool_share_ahead(&pool, 0), UINT64_MAX);
  // Done ranges count for neither.
  b->tally = {};
  EXPECT_EQ(range_pool_claim(&pool, b, 2000), 4003u);
  range_pool_finish(&pool, b);
  EXPECT_EQ(range_pool_share_ahead(&pool, 1000), 7000u);  // 6000 + a's 1000, a alone
}

TEST(range_pool, exhausted_only_once_the_last_range_is_done) {
  range_pool pool;
  range_pool_init(&pool, 3, 1003, 2, 2, 100000);
  pool_range* only = take(&pool, 100000);  // the whole span
  ASSERT_EQ(only->end, 1003u);
  ASSERT_EQ(range_pool_claim(&pool, only, 1000), 1003u);  // nothing left to split off

  static std::atomic<bool> interrupt{false};
  interrupt = false;
  pool_range* record = nullptr;
  std::thread trigger([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    interrupt = true;
  });
  // All handed out but one still open: a worker waits, and a stop or a
  // checkpoint still reaches it.
  EXPECT_EQ(range_pool_take(&pool, {10, 0}, [] { return interrupt.load(); }, &record), range_wait_interrupted);
  trigger.join();

  std::atomic<int> result{-1};
  std::thread waiter([&] { result = range_pool_take(&pool, {10, 0}, never_interrupted, &record); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), -1);  // still waiting
  range_pool_finish(&pool, only);
  waiter.join();
  EXPECT_EQ(result.load(), range_pool_exhausted);
}

TEST(range_width_for, sixteen_restarts_long_within_the_limits) {
  struct { double jump_seconds, rate; uint64_t expected; } cases[] = {
      {1.0, 1e9, 16000000000ull},
      {0.001, 1e6, 16000},
      {0.001, 1e3, 4096},                  // below the minimum
      {100, 1e12, uint64_t{1} << 40},      // above the maximum
      {0, 1e9, 4096},                      // no restart timed yet
      {1e-7, 33333333, 4096},
      {0.5, 1234567.0, 9876536},           // 9876536 is even
      {0.5, 1234567.3, 9876538},           // 9876538.4 truncated
  };
  for (const auto& c : cases)
    EXPECT_EQ(range_width_for(c.jump_seconds, c.rate, 4096, uint64_t{1} << 40), c.expected)
        << c.jump_seconds << " s, " << c.rate << "/s";
}

TEST(sieve_cursor_gives_primes, when_every_odd_composite_below_the_end_has_a_factor_up_to_the_bound) {
  struct { uint64_t end; uint32_t qmax; bool primes; } cases[] = {
      {1000000, 1000, true},     // 1001^2 > 999999
      {1002001, 1000, true},     // the range ends just below 1001^2
      {1002002, 1000, false},    // made odd, the end is 1002003: 1001^2 is in the range
      {1000, 0, true},           // the bound is at least 31: 32^2 > 999
      {1024, 0, true},           // the last odd number is 1023
      {1026, 0, false},          // 1025 is beyond 32^2
      {uint64_t{1} << 62, 2147483648u, true},
      {uint64_t{1} << 62, 2147483647u, true},   // 2^31 squared is 2^62, above 2^62 - 1
      {uint64_t{1} << 62, 2147483646u, false},  // 2147483647^2 < 2^62 - 1
  };
  for (const auto& c : cases) EXPECT_EQ(sieve_cursor_gives_primes(c.end, c.qmax), c.primes) << c.end << " " << c.qmax;
}

TEST(prime_stream, goes_on_without_a_restart_where_it_stands_and_restarts_elsewhere) {
  prime_table_extend(prime_stream_table_limit(1000201));
  prime_stream stream;
  prime_stream_init(&stream);
  EXPECT_EQ(prime_stream_seek(&stream, 1000001, 1000101), 1);
  std::vector<uint64_t> taken;
  while (stream.pending < 1000101) taken.push_back(prime_stream_take(&stream));
  EXPECT_EQ(taken, reference_odd_primes_between(1000001, 1000101));
  // 1000117 is the first prime above 1000101: no prime is skipped going on.
  EXPECT_EQ(stream.pending, 1000117u);
  // Behind a prime already taken the stream must restart.
  EXPECT_EQ(prime_stream_seek(&stream, 1000080, 1000201), 1);
  EXPECT_EQ(stream.pending, 1000081u);
  while (stream.pending < 1000101) prime_stream_take(&stream);
  prime_stream_passed(&stream, 1000101);
  EXPECT_EQ(prime_stream_seek(&stream, 1000101, 1000201), 0);
  prime_stream_passed(&stream, 1000101);  // nothing taken since
  EXPECT_EQ(prime_stream_seek(&stream, 1000117, 1000201), 0);
  EXPECT_EQ(stream.pending, 1000117u);
  // Past the pending prime, or behind it, a restart.
  EXPECT_EQ(prime_stream_seek(&stream, 1000119, 1000201), 1);
  EXPECT_EQ(stream.pending, 1000121u);
  EXPECT_EQ(prime_stream_seek(&stream, 3, 100), 1);
  EXPECT_EQ(stream.pending, 3u);
  EXPECT_FALSE(prime_stream_failed(&stream));
  prime_stream_free(&stream);
}

// Workers with their own streams take every prime of the span exactly
// once, each range in ascending order, tails split off included, and the ledger's tally at the end is
// the count and sum of all of them.
TEST(range_pool, many_workers_take_every_prime_exactly_once) {
  const unsigned seed = 1223;
  std::printf("seed %u\n", seed);
  std::mt19937_64 random(seed);
  struct { uint64_t start, end; } spans[] = {
      {3, 2000000},
      {(uint64_t{1} << 32) - 200000, (uint64_t{1} << 32) + 200000},
      {(uint64_t{1} << 62) - 300000, uint64_t{1} << 62},
  };
  for (const auto& span : spans) {
#if !CORVANE_PRIMESIEVE
    // Streams of the block sieve near 2^62 hold every prime below 2^31
    // each; the run takes the shared block pool there (prime_stream_suits).
    if (!prime_stream_suits(span.end)) continue;
    prime_table_extend(prime_stream_table_limit(span.end));
#endif
    for (unsigned workers : {1u, 3u, 8u}) {
      SCOPED_TRACE(testing::Message() << "[" << span.start << ", " << span.end << ") " << workers << " workers");
      // Some 4 to 16 ranges: near 2^62 each restart costs seconds.
      const uint64_t length = span.end - span.start;
      range_pool pool;
      range_pool_init(&pool, span.start, span.end, workers, 2, length);
      // Claimed in small pieces, so that the tails get split off, but not
      // near 2^62, where every split would cost a restart of seconds.
      const uint64_t claim = span.start >> 60 ? length : length / 64;
      std::mutex lock;
      std::vector<uint64_t> all;
      std::vector<uint64_t> widths;
      for (unsigned i = 0; i < 4 * workers; i++) widths.push_back(length / 16 + 2 * (random() % (length / 8)));
      auto worker = [&](unsigned index) {
        prime_stream stream;
        prime_stream_init(&stream);
        std::vector<uint64_t> mine;
        for (unsigned round = 0;; round++) {
          pool_range* record = nullptr;
          if (range_pool_take(&pool, {widths[(index + round) % widths.size()], 0}, never_interrupted, &record) != range_taken)
            break;
          EXPECT_GE(prime_stream_seek(&stream, record->start, record->handed_end), 0);
          candidate_tally tally;
          uint64_t claimed = record->start;
          for (;;) {
            if (stream.pending >= claimed) {
              const uint64_t more = range_pool_claim(&pool, record, claim);
              if (more == claimed) break;
              claimed = more;
              continue;
            }
            uint64_t p = prime_stream_take(&stream);
            mine.push_back(p);
            tally.count++;
            tally.sum += p;
          }
          prime_stream_passed(&stream, claimed);
          record->tally = tally;
          range_pool_finish(&pool, record);
        }
        prime_stream_free(&stream);
        std::lock_guard<std::mutex> hold(lock);
        all.insert(all.end(), mine.begin(), mine.end());
      };
      std::vector<std::thread> threads;
      for (unsigned i = 0; i < workers; i++) threads.emplace_back(worker, i);
      for (std::thread& thread : threads) thread.join();
      std::sort(all.begin(), all.end());
      const std::vector<uint64_t> expected = reference_odd_primes_between(span.start, span.end);
      EXPECT_EQ(all, expected);
      candidate_tally reference;
      for (uint64_t p : expected) reference.count++, reference.sum += p;
      candidate_tally tally = range_pool_tally(&pool);
      EXPECT_EQ(tally.count, reference.count);
      EXPECT_EQ(tally.sum, reference.sum);
      EXPECT_EQ(range_pool_position(&pool), span.end | 1);
    }
  }
}

}  // namespace

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "base/clocks.h"
#include "base/os_services.h"

namespace {
std::atomic<int> release_gate{0};

// Started with the address of its gate number.
unsigned wait_for_gate(void* start) {
  const unsigned argument = *static_cast<const unsigned*>(start);
  while (release_gate.load() <= static_cast<int>(argument)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return argument + 100;
}
}  // namespace

TEST(os_threads, wait_any_wakes_for_the_thread_that_ends_first_and_keeps_exit_codes) {
  release_gate = 0;
  std::vector<os_thread*> threads;
  static unsigned gates[3] = {2, 1, 0};
  for (unsigned i = 0; i < 3; i++) threads.push_back(os_thread_start(wait_for_gate, &gates[i]));
  // Nobody has ended: the wait times out.
  EXPECT_EQ(os_wait_any(threads.data(), 3, 20), -1);
  release_gate = 1;  // only the thread started with argument 0 (index 2) may end
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(os_wait_any(threads.data(), 3, 10000), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  unsigned code = 0;
  EXPECT_FALSE(os_thread_exit_code(threads[0], &code));
  EXPECT_TRUE(os_thread_exit_code(threads[2], &code));
  EXPECT_EQ(code, 100u);
  release_gate = 3;
  os_wait_all(threads.data(), 3);
  for (unsigned i = 0; i < 3; i++) {
    ASSERT_TRUE(os_thread_exit_code(threads[i], &code));
    EXPECT_EQ(code, 102u - i);
    os_thread_close(threads[i]);
  }
}

TEST(os_semaphores, release_by_a_count_lets_that_many_waits_through) {
  os_semaphore* semaphore = os_semaphore_create(0, 2147483647);
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; i++) waiters.emplace_back([&] { os_semaphore_wait(semaphore); passed++; });
  os_semaphore_release(semaphore, 3);
  while (passed.load() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passed.load(), 3);
  os_semaphore_release(semaphore, 2);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(passed.load(), 5);
  os_semaphore_destroy(semaphore);
}

TEST(os_priorities, a_stored_setting_is_its_nice_level_plus_one_and_a_thread_gets_that_level) {
  for (uint32_t setting : {1u, 2u, 6u, 11u, 16u, 20u}) EXPECT_EQ(os_nice_of(setting), int(setting) - 1) << setting;
#ifdef _WIN32
  // The nice levels fall in three bands of thread priority, as the named
  // levels normal (0), low (10) and idle (19) do.
  struct band {
    int nice_level, thread_priority;
  } bands[] = {{0, THREAD_PRIORITY_NORMAL}, {4, THREAD_PRIORITY_NORMAL}, {5, THREAD_PRIORITY_BELOW_NORMAL},
               {10, THREAD_PRIORITY_BELOW_NORMAL}, {15, THREAD_PRIORITY_IDLE}, {19, THREAD_PRIORITY_IDLE}};
  for (const band& b : bands) {
    int seen = -100;
    std::thread worker([&] {
      os_set_thread_priority(b.nice_level);
      seen = GetThreadPriority(GetCurrentThread());
    });
    worker.join();
    EXPECT_EQ(seen, b.thread_priority) << b.nice_level;
  }
#else
  // Raising one's own nice level needs no privilege; each level is set on
  // a thread of its own, as on a worker, from the level the tests run at.
  errno = 0;
  const int start = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  ASSERT_EQ(errno, 0);
  for (int level : {start + 1, (start + 19) / 2 + 1, 19}) {
    if (level > 19) continue;
    int seen = -100;
    std::thread worker([&] {
      os_set_thread_priority(level);
      errno = 0;
      seen = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    });
    worker.join();
    EXPECT_EQ(seen, level);
  }
#endif
}

TEST(clocks, advance_and_count_processor_time_of_all_threads) {
  uint64_t wall = wall_clock_usec(), cpu = process_cpu_usec(), cycles = read_cycle_counter();
  // Each thread spins until it has itself used 0.1 s of processor time, so
  // the check holds however loaded the machine is.
  std::vector<std::thread> spinners;
  for (int i = 0; i < 2; i++)
    spinners.emplace_back([] {
      timespec used{};
      do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
      while (used.tv_sec == 0 && used.tv_nsec < 100000000);
    });
  for (auto& spinner : spinners) spinner.join();
  EXPECT_GE(wall_clock_usec() - wall, 100000u);
  EXPECT_GE(process_cpu_usec() - cpu, 200000u);
  EXPECT_GT(read_cycle_counter(), cycles);
}

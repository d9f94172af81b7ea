// Small helpers shared by the corvane tools.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// printf into a string, whatever its length.
std::string format_text(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// The same, appended to *out.
void append_text(std::string* out, const char* pattern, ...) __attribute__((format(printf, 2, 3)));

// A thread count of 1 to 1024; false for anything else.
bool parse_thread_count(const char* text, unsigned* threads);
// "A:B", A <= B, each a number up to largest_term_n read like the sieve's numbers
// (1e3:5K); false for anything else, *low and *high then untouched.
bool parse_n_range(const char* text, uint32_t* low, uint32_t* high);

// Odd and even primes up to limit by a plain sieve.
std::vector<uint32_t> primes_up_to(uint32_t limit);

// Calls body(i) for i in [0, count) on up to threads threads.
template <typename body_type>
void parallel_for(size_t count, unsigned threads, body_type body) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) body(i);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads && t < count; t++) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
}

// The thread that prints "PROGRAM: checked K of N factor lines" on stderr
// from 2 seconds on, K read from *done: each second over itself on a
// terminal, else a line every 10 seconds; it ends once *finished is set.
std::thread progress_reporter(const char* program, const std::atomic<uint64_t>* done, size_t count,
                              const std::atomic<bool>* finished);

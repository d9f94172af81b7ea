/*
 * Formats text with printf patterns, parses tool arguments, lists small primes and reports
 * progress. Both formatting entry points share one helper that measures the text before writing
 * it. The parsers write their results only after every check has passed. The progress thread
 * shares two atomics with its caller, which sets the flag and then joins the thread.
 */
#include "tools/tool_common.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/numeric_args.h"
#include "search/search_settings.h"
#include "tools/factor_lines.h"

namespace {

void append_formatted(std::string* out, const char* pattern, va_list arguments) {
  va_list again;
  // The measuring pass uses up arguments, so the writing pass needs its own copy.
  va_copy(again, arguments);
  const int length = vsnprintf(nullptr, 0, pattern, arguments);
  if (length > 0) {
    const size_t at = out->size();
    // The extra byte holds vsnprintf's terminating NUL and is cut off again below: adding 2
    // characters to a string of 3 resizes it to 6, then to 5.
    out->resize(at + size_t(length) + 1);
    vsnprintf(out->data() + at, size_t(length) + 1, pattern, again);
    out->resize(at + size_t(length));
  }
  va_end(again);
}

}  // namespace

std::string format_text(const char* pattern, ...) {
  std::string text;
  va_list arguments;
  va_start(arguments, pattern);
  append_formatted(&text, pattern, arguments);
  va_end(arguments);
  return text;
}

void append_text(std::string* out, const char* pattern, ...) {
  va_list arguments;
  va_start(arguments, pattern);
  append_formatted(out, pattern, arguments);
  va_end(arguments);
}

bool parse_thread_count(const char* text, unsigned* threads) {
  // The sieve's own number forms, so that -t reads the same everywhere.
  uint32_t value = 0;
  if (parse_u32_arg(&value, text, 1, 1024) != arg_accepted) return false;
  *threads = value;
  return true;
}

bool parse_n_range(const char* text, uint32_t* low, uint32_t* high) {
  const char* colon = strchr(text, ':');
  if (!colon) return false;
  const std::string first(text, colon);
  uint32_t a = 0, b = 0;
  if (first.empty() || colon[1] == '\0') return false;
  if (parse_u32_arg(&a, first.c_str(), 0, largest_term_n) != arg_accepted) return false;
  if (parse_u32_arg(&b, colon + 1, 0, largest_term_n) != arg_accepted || a > b) return false;
  *low = a;
  *high = b;
  return true;
}

std::vector<uint32_t> primes_up_to(uint32_t limit) {
  std::vector<uint32_t> primes;
  if (limit < 2) return primes;
  std::vector<bool> composite(size_t(limit) + 1, false);
  for (uint64_t i = 2; i <= limit; i++) {
    if (composite[i]) continue;
    primes.push_back(uint32_t(i));
    // Smaller multiples of i have a smaller prime factor and are already marked. The 64-bit i
    // keeps the square from wrapping: 65537 * 65537 exceeds 32 bits.
    for (uint64_t j = i * i; j <= limit; j += i) composite[j] = true;
  }
  return primes;
}

std::thread progress_reporter(const char* program, const std::atomic<uint64_t>* done, size_t count,
                              const std::atomic<bool>* finished) {
  // The pointers are copied, not what they point to, so program, *done and *finished must outlive
  // the thread.
  return std::thread([=] {
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool on_terminal = isatty(2) != 0, printed = false;
    while (!finished->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() < next) continue;
      // Counted from the previous due time rather than from now, so delays don't add up: off a
      // terminal, lines fall due at 2, 12 and 22 seconds.
      next += std::chrono::seconds(on_terminal ? 1 : 10);
      fprintf(stderr, "%s%s: checked %llu of %zu factor lines%s", on_terminal ? "\r" : "", program,
              (unsigned long long)done->load(), count, on_terminal ? "" : "\n");
      printed = true;
    }
    if (printed && on_terminal) fprintf(stderr, "\n");
  });
}

// What the search is asked to do: the mode, the range of n, the files and
// the code path. Filled by the option readers, completed by search_start.
#pragma once
#include <cstdint>

enum search_mode : int32_t { mode_unset = 0, mode_factorial = 1, mode_primorial = 2 };

// The mode's character in term and factor lines and its name in messages
// and in the checkpoint; converted here alone.
enum : char { factorial_char = '!', primorial_char = '#' };
inline char mode_char(search_mode mode) { return mode == mode_primorial ? primorial_char : factorial_char; }
// mode_unset for a character that is neither.
inline search_mode mode_of_char(char c) {
  return c == factorial_char ? mode_factorial : c == primorial_char ? mode_primorial : mode_unset;
}
inline const char* mode_name(search_mode mode) { return mode == mode_primorial ? "primorial" : "factorial"; }
inline const char* mode_name(char c) { return mode_name(mode_of_char(c)); }

// The largest n the terms can hold.
inline constexpr uint32_t largest_term_n = 2147483647u;
// Every p lies below 2^62: the kernels' arithmetic is exact only there.
inline constexpr uint64_t p_limit = uint64_t{1} << 62;

// kernel_choice values.
enum : int32_t {
  kernel_choice_no_sse2 = -1,
  kernel_choice_auto = 0,
  kernel_choice_sse2 = 1,
  kernel_choice_avx2 = 2,
  kernel_choice_avx512 = 3,
  kernel_choice_avx512_ifma = 4
};

struct search_settings {
  uint32_t nmin = 0;  // 0: not given
  uint32_t nmax = 0;  // 0: not given
  const char* input = nullptr;
  const char* output = nullptr;
  const char* factors = nullptr;
  search_mode mode = mode_unset;
  int32_t kernel_choice = kernel_choice_auto;
  bool quiet = false;  // no factor lines on the console
};


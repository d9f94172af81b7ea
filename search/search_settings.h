// What the search is asked to do: the mode, the range of n, the files and
// the code path. Filled by the option readers, completed by search_start.
#pragma once
#include <cstdint>

enum search_mode : int32_t { mode_unset = 0, mode_factorial = 1, mode_primorial = 2 };

// kernel_choice values.
enum : int32_t { kernel_choice_no_sse2 = -1, kernel_choice_auto = 0, kernel_choice_sse2 = 1, kernel_choice_avx2 = 2 };

struct search_settings_record {
  uint32_t nmin = 0;  // 0: not given
  uint32_t nmax = 0;  // 0: not given
  const char* input = nullptr;
  const char* output = nullptr;
  const char* factors = nullptr;
  search_mode mode = mode_unset;
  int32_t kernel_choice = kernel_choice_auto;
  bool quiet = false;  // no factor lines on the console
};

inline constexpr const char* default_factors_file_name = "cvfactors.txt";

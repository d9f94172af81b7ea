// The two settings records of a run, with their built-in defaults. Filled
// on the main thread from "cvconfig.txt" and the command line, completed at
// start-up, read-only once the workers run.
#pragma once
#include <cstdint>

struct run_settings_record {
  uint64_t pmin = 0;  // 0: not given
  uint64_t pmax = 0;  // 0: not given
  uint32_t qmax = 2147483648u;
  uint32_t blocksize = 32768;
  uint32_t chunksize = 128;
  uint32_t blocks = 2;
  uint32_t checkpoint = 300;
  uint32_t report = 60;
  uint32_t threads = 1;
  uint32_t priority = 0;  // nice value + 1; 0 leaves priorities alone
  bool help = false;
  bool version = false;
  bool restart = false;  // start over, whatever checkpoint is there
};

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

extern run_settings_record run_settings;
extern search_settings_record search_settings;

// Puts both records back to their built-in defaults (for tests that read
// settings more than once in one process).
void settings_reset();

inline constexpr const char* config_file_name = "cvconfig.txt";
inline constexpr const char* checkpoint_file_name = "cvcheckpoint.txt";
inline constexpr const char* default_factors_file_name = "cvfactors.txt";

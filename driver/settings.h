// The driver's settings record (the search's own is in
// search/search_settings.h), with its built-in defaults. Filled on the main
// thread from "cvconfig.txt" and the command line, completed at start-up,
// read-only once the workers run.
#pragma once
#include <cstdint>

#include "search/search_settings.h"

struct run_settings {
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
  // The OpenCL devices that screen beside the threads: gpu_none, gpu_first
  // (the first GPU, else the first device), gpu_all, or gpu_listed: the
  // gpu_count numbers of gpu_list, as the device list numbers them.
  int32_t gpu = -2;
  uint32_t gpu_count = 0;
  uint32_t gpu_list[16] = {};
  bool list_devices = false;
  // Seconds per factor above which a status interval stops the run; 0: never.
  double stop_rate = 0;
  // -B, -C or --blocks was given: they act only with the block sieve.
  bool block_options_given = false;
  bool pmax_defaulted = false;  // set by the completion: pmax was not given
  bool help = false;
  bool version = false;
  bool restart = false;  // start over, whatever checkpoint is there
  // Measure the run's pace, print what it is expected to take and find,
  // and end without writing a file.
  bool estimate = false;
  // Periodic status lines also when stderr is a terminal, in place of the
  // live line rewritten every second.
  bool status_lines = false;
};

inline constexpr int32_t gpu_none = -2, gpu_first = -1, gpu_all = -3, gpu_listed = 0;
// The devices a run can use at once.
inline constexpr uint32_t max_devices = sizeof(run_settings::gpu_list) / sizeof(uint32_t);
// The largest device number --gpu takes.
inline constexpr uint32_t max_device_number = 255;
// The file a failed kernel build leaves its compiler log in.
inline constexpr const char* kernel_build_log_name = "corvane-opencl-build.log";

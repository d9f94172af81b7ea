// The state of one run, in one record that run_main owns and hands down by
// pointer: the settings, where the run started, its periods and clock
// marks, the candidate source, the workers' barrier and their tallies.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/os_services.h"
#include "driver/settings.h"
#include "primes/range_pool.h"
#include "search/search_state.h"

struct block_pool;
struct opencl_screen;

inline constexpr unsigned max_threads = 32;
// The threads and a worker for each device beside them.
inline constexpr unsigned max_workers = max_threads + max_devices;

// The readings taken at the last status line (or at the sieve start).
struct report_mark {
  uint64_t wall = 0, cpu = 0, cycles = 0, position = 0;
  uint32_t factors = 0;
  uint64_t device_covered[max_devices] = {};
};

// The live status line's readings, one a second: its rates are over the
// last minute (or since the start), steady enough to read and to go by.
struct live_sample {
  uint64_t wall = 0, position = 0;
  uint32_t factors = 0;
  uint64_t device_covered[max_devices] = {};
};
inline constexpr unsigned live_window = 61;
struct live_samples {
  live_sample start;  // at the sieve start
  live_sample ring[live_window];
  unsigned count = 0, next = 0;
};
// How often the live line is drawn.
inline constexpr uint64_t live_period_usec = 1000000;

// Where the interval that the stop rate judges began: its time and the
// factors found by then.
struct stop_rate_mark {
  uint64_t wall = 0;
  uint32_t factors = 0;
};

// The last checkpoint's time and position.
struct checkpoint_mark {
  uint64_t wall = 0;
  uint64_t position = 0;
};

// An option as the command line gave it (its argument points into argv),
// so that a command suggested to the user can keep it.
struct given_option {
  int code = 0;
  const char* argument = nullptr;
};

struct run_state;
// What a worker thread starts from.
struct worker_start {
  run_state* run = nullptr;
  unsigned thread_index = 0;
};

struct run_state {
  run_settings settings;
  // The options of the command line, in order.
  std::vector<given_option> command_options;
  // The search's own state, with its settings.
  search_state search;
  // The odd first candidate of this run.
  uint64_t start_position = 0;
  // The report and checkpoint periods in microseconds.
  uint64_t report_period_usec = 0;
  uint64_t checkpoint_period_usec = 0;
  uint64_t program_start_wall = 0, program_start_cpu = 0;
  uint64_t sieve_start_wall = 0, sieve_start_cpu = 0;
  report_mark last_report;
  // Stderr is a terminal that shows the live status line, drawn every
  // live_period_usec, in place of the periodic lines.
  bool live_status = false;
  uint64_t last_live_wall = 0;
  live_samples live;
  stop_rate_mark stop_rate_start;
  checkpoint_mark last_checkpoint;

  // Where the workers' candidates come from; one of the two is set.
  // sieve_pool: the block sieve, for a qmax below the square root of pmax.
  // sieve_ranges: ranges of p, whose primes each worker generates itself;
  // it points at ranges, whose ledger stays readable after the source is
  // destroyed.
  block_pool* sieve_pool = nullptr;
  range_pool* sieve_ranges = nullptr;
  range_pool ranges;

  // The checkpoint barrier and the stop (driver/workers.h gives their use).
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> checkpoint_requested{false};
  std::atomic<bool> worker_finished{false};
  os_semaphore* checkpoint_arrived = nullptr;
  os_semaphore* checkpoint_resume = nullptr;

  // With --gpu: the opened devices' screens, each fed by a worker of its
  // own after the threads (worker settings.threads + d for device d), and
  // their numbers in the device list.
  opencl_screen* device_screens[max_devices] = {};
  uint32_t device_numbers[max_devices] = {};
  uint32_t device_count = 0;
  // The numbers of p each device has screened, for its rate on the status line.
  std::atomic<uint64_t> device_covered[max_devices] = {};

  // Each worker's published tally, and what the checkpoint resumed from.
  candidate_tally worker_tallies[max_workers];
  candidate_tally tally_base;
  worker_start worker_starts[max_workers];
};

// The threads, and a worker for each opened device.
inline uint32_t run_worker_count(const run_state* run) { return run->settings.threads + run->device_count; }

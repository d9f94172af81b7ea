// The state of the search, in one record that the driver owns and hands
// to every search function: its settings, the live terms and their
// counts, the lock over them and the small primes of primorial mode.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/os_services.h"
#include "search/search_settings.h"

struct term_bitmaps {
  uint8_t* minus_bits = nullptr;  // bit j: term (n of slot j, -1) is live
  uint8_t* plus_bits = nullptr;   // bit j: term (n of slot j, +1) is live
};

// Makes the small odd primes cover every prime up to limit and returns
// them, ended by prime_table_sentinel (base/small_primes.h); an earlier
// array may be gone. Only while no worker runs.
using small_primes_source_fn = const uint32_t* (*)(uint32_t limit);

struct search_state {
  search_settings settings;
  term_bitmaps bitmaps;
  uint32_t remaining_terms = 0;
  uint32_t factors_found = 0;
  // Every change of the live terms, the factors file and the factor lines.
  std::mutex factor_lock;
  // Primorial mode: slot j is small_primes[first_prime_index + j].
  uint32_t first_prime_index = 0;
  uint32_t end_prime_index = 0;
  // Number of slots.
  uint32_t slot_count = 0;
  // Set once a factor line could not be written: the workers stop, and no
  // checkpoint may be written after it.
  std::atomic<bool> factors_file_failed{false};
  // A pace sample of an estimate: a factor removes its term and counts, and
  // nothing is written or printed.
  bool measuring = false;
  // The small odd primes, sentinel-ended, as extend_small_primes last
  // returned them; the driver sets extend_small_primes before the search
  // starts.
  const uint32_t* small_primes = nullptr;
  small_primes_source_fn extend_small_primes = nullptr;
};

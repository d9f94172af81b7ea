#include "search/factor_report.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/os_files.h"
#include "base/standard_streams.h"
#include "search/search_settings.h"

void report_factor(search_state* search, uint32_t term_index, int sign, uint64_t p) {
  const search_settings& settings = search->settings;
  const bool primorial = settings.mode == mode_primorial;
  uint8_t* bits = sign < 0 ? search->bitmaps.minus_bits : search->bitmaps.plus_bits;
  const uint32_t slot = term_index - (primorial ? search->first_prime_index : settings.nmin);
  const uint8_t mask = uint8_t(1u << (slot & 7));
  std::atomic<bool>& factors_file_failed = search->factors_file_failed;

  std::lock_guard<std::mutex> hold(search->factor_lock);
  // After a failed write no term is removed any more: the run is stopping,
  // and its last checkpoint is what the next run goes on from.
  if (!(bits[slot >> 3] & mask) || factors_file_failed.load(std::memory_order_relaxed)) return;
  char line[64];
  int length = snprintf(line, sizeof line, "%" PRIu64 " | %u%c%+d\n", p,
                        primorial ? search->small_primes[term_index] : term_index, mode_char(settings.mode), sign);
  // The line is in the file before the term's bit is cleared, so that a
  // removal never outlives its factor line (a write that has returned
  // survives a kill of the process).
  int error = search->measuring ? 0 : os_append_whole(settings.factors, line, size_t(length));
  if (error != 0) {
    factors_file_failed.store(true, std::memory_order_relaxed);
    fprintf(stderr, "Cannot write factors file `%s': %s\n", settings.factors, strerror(error));
    return;
  }
  bits[slot >> 3] &= uint8_t(~mask);
  search->remaining_terms--;
  search->factors_found++;
  // Under the lock, so that the console shows the file's order. While a run
  // sieves this only queues the line (base/console_queue.h): a console that
  // is slow or stuck holds up no removal.
  if (!settings.quiet && !search->measuring) {
    fputs(line, stdout);
    flush_console();
  }
}

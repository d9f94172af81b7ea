#include "driver/run_sequence.h"

#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/standard_streams.h"
#include "driver/checkpoint.h"
#include "base/clocks.h"
#include "driver/options.h"
#include "driver/settings.h"
#include "driver/status.h"
#include "base/version.h"
#include "driver/workers.h"
#include "primes/prime_table.h"
#include "search/terms.h"

uint64_t start_position;
uint64_t report_period_usec;
uint64_t checkpoint_period_usec;

// The largest pmin for which pmin + 10^9 stays below 2^62.
static constexpr uint64_t largest_pmin_for_default_pmax = 4611686017427387903ull;

void stop_signal_handler(int signal_number) {
  // A hangup (a closed terminal or session) stops as cleanly as an
  // interrupt or a termination, with its final checkpoint.
  if (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP)
    stop_requested.store(true, std::memory_order_relaxed);
}

void print_banner() { print_version_lines(stdout, "corvane"); }

int settings_complete(process_priority_setter set_process_priority) {
  run_settings_record& s = run_settings;
  if (s.pmin < 3) s.pmin = 3;
  if (s.pmin >= s.pmax) {
    if (s.pmax == 0 && s.pmin <= largest_pmin_for_default_pmax) {
      fprintf(stderr, "pmax not specified, using default pmax = pmin + 1e9\n");
      s.pmax = s.pmin + 1000000000;
    } else {
      fprintf(stderr, "Option out of range: pmax must be greater than pmin\n");
      return 1;
    }
  }
  checkpoint_period_usec = static_cast<uint64_t>(s.checkpoint) * 1000000u;
  report_period_usec = static_cast<uint64_t>(s.report) * 1000000u;
  // Every worker should find a chunk of its own in a block.
  if (s.threads != 0 && s.blocksize / s.chunksize < s.threads) s.chunksize = s.blocksize / s.threads;
  if (s.priority != 0) set_process_priority(os_priority_level_of(s.priority));
  // qmax <= 2^31, so the square is at most 2^62 and exact in 64 bits.
  if (static_cast<uint64_t>(s.qmax) * s.qmax > s.pmax) {
    // pmax <= 2^62 rounds to a double of at most 2^62, whose root is at most
    // 2^31 and fits the 32-bit field.
    long double root = sqrtl(static_cast<long double>(static_cast<double>(s.pmax)));
    s.qmax = static_cast<uint32_t>(root);
  }
  return -1;
}

uint32_t wait_milliseconds(uint64_t wake_up, uint64_t now_wall) {
  // Only the low 32 bits of the time left count; a longer wait is cut short,
  // which only costs an extra pass, and a time already past gives a long wait
  // that a worker's end still ends at once.
  uint32_t left = static_cast<uint32_t>(wake_up - now_wall);
  return (left + 999u) / 1000u;
}

namespace {

constexpr uint64_t longest_wait_usec = 4294000000u;  // below 2^32 - 999

struct saved_handler {
  int signal_number;
  struct sigaction previous;
  bool was_ignored;
};

void install_stop_handler(saved_handler* saved) {
  struct sigaction action = {};
  action.sa_handler = stop_signal_handler;
  sigemptyset(&action.sa_mask);
  // As signal() would: a write to a pipe that the signal interrupts goes on
  // instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(saved->signal_number, &action, &saved->previous);
  saved->was_ignored = saved->previous.sa_handler == SIG_IGN && !(saved->previous.sa_flags & SA_SIGINFO);
  // A signal the program was started with ignored stays ignored.
  if (saved->was_ignored) sigaction(saved->signal_number, &saved->previous, nullptr);
}

void restore_handler(const saved_handler* saved) {
  if (!saved->was_ignored) sigaction(saved->signal_number, &saved->previous, nullptr);
}

void main_loop(os_thread* const* workers, unsigned count, checkpoint_session* session) {
  const run_settings_record& s = run_settings;
  for (;;) {
    if (stop_requested.load(std::memory_order_relaxed)) return;
    uint64_t now_wall = wall_clock_usec();
    uint64_t now_cpu = process_cpu_usec();
    uint64_t now_cycles = read_cycle_counter();
    // A report of 0 means no periodic status line at all.
    const bool reporting = s.report != 0;
    uint64_t next_report = report_mark.wall + report_period_usec;
    if (reporting && now_wall >= next_report) {
      print_status_line(now_wall, now_cpu, now_cycles);
      next_report = now_wall + report_period_usec;
    }
    uint64_t next_checkpoint = 0;
    if (s.checkpoint != 0) {
      next_checkpoint = checkpoint_mark.wall + checkpoint_period_usec;
      // Once a worker has ended, its arrival is already counted and the
      // barrier could not hold the others any more.
      if (now_wall >= next_checkpoint && !worker_finished.load(std::memory_order_relaxed)) {
        checkpoint_barrier(now_wall, session);
        next_checkpoint = now_wall + checkpoint_period_usec;
      }
    }
    // With nothing due, sleep as long as the 32-bit wait allows; a worker's
    // end still wakes the loop at once.
    uint64_t wake_up = reporting ? next_report : now_wall + longest_wait_usec;
    if (s.checkpoint != 0 && (!reporting || next_checkpoint < next_report)) wake_up = next_checkpoint;
    if (os_wait_any(workers, count, wait_milliseconds(wake_up, now_wall)) < 0) continue;
    for (unsigned i = 0; i < count; i++) {
      if (!os_thread_ended(workers[i])) continue;
      unsigned code = 0;
      if (os_thread_exit_code(workers[i], &code) && code != 0) stop_requested.store(true, std::memory_order_relaxed);
      break;
    }
    return;
  }
}

os_semaphore* create_barrier_semaphore() {
  os_semaphore* semaphore = os_semaphore_create(0, 2147483647);
  if (!semaphore) {
    fprintf(stderr, "Cannot create semaphore\n");
    exit(1);
  }
  return semaphore;
}

}  // namespace

int run_main(int argc, char** argv) {
  // Before any file is opened, so that none takes a console's number.
  reopen_closed_standard_descriptors();
  // A console that goes away ends the echo (flush_console), never the run.
  signal(SIGPIPE, SIG_IGN);
  // Line-buffered, so that stdout and stderr sent to one file keep the
  // order in which the lines were printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  program_start_wall = wall_clock_usec();
  program_start_cpu = process_cpu_usec();
  print_banner();
  int status = settings_read(argc, argv);
  if (status >= 0) return status;
  status = settings_complete();
  if (status >= 0) return status;
  const run_settings_record& s = run_settings;

  // Whether this run resumes a checkpoint decides where its terms come
  // from, so it is settled before the search starts; nothing is written
  // until the directory's lock is held.
  checkpoint_session session;
  status = checkpoint_start(&session);
  if (status >= 0) return status;
  if (!search_settings.output)
    fprintf(stderr, "Warning: no output file (-o): the surviving terms will not be saved\n");
  prime_table_extend(prime_table_size_needed());
  search_start(run_settings.pmax);
  status = checkpoint_take_over(&session);
  if (status < 0) status = checkpoint_write_start(&session);
  if (status >= 0) return status;
  fprintf(stderr, "Sieve started: %" PRIu64 " <= p < %" PRIu64 "\n", s.pmin, s.pmax);
  start_position = checkpoint_announce(&session) | 1;
  candidate_source_create(start_position);

  saved_handler saved_handlers[] = {{SIGINT, {}, false}, {SIGTERM, {}, false}, {SIGHUP, {}, false}};
  for (saved_handler& saved : saved_handlers) install_stop_handler(&saved);

  checkpoint_arrived = create_barrier_semaphore();
  checkpoint_resume = create_barrier_semaphore();

  sieve_start_wall = wall_clock_usec();
  sieve_start_cpu = process_cpu_usec();
  const unsigned thread_count = s.threads;
  os_thread* workers[max_threads] = {};
  for (unsigned i = 0; i < thread_count; i++) {
    workers[i] = os_thread_start(worker_entry, i);
    if (!workers[i]) {
      perror("_beginthreadex");
      exit(1);
    }
  }
  checkpoint_mark = {sieve_start_wall, start_position};
  report_mark_start(sieve_start_wall, sieve_start_cpu, start_position);

  main_loop(workers, thread_count, &session);

  for (const saved_handler& saved : saved_handlers) restore_handler(&saved);
  fprintf(stderr, "Waiting for threads to exit\n");
  os_wait_all(workers, thread_count);
  bool worker_failed = false;
  for (unsigned i = 0; i < thread_count; i++) {
    unsigned code = 0;
    if (os_thread_exit_code(workers[i], &code) && code != 0) {
      fprintf(stderr, "Thread %d failed: %lX\n", static_cast<int>(i), static_cast<unsigned long>(code));
      worker_failed = true;
    }
    os_thread_close(workers[i]);
  }
  os_semaphore_destroy(checkpoint_arrived);
  os_semaphore_destroy(checkpoint_resume);
  checkpoint_arrived = checkpoint_resume = nullptr;

  // After a factor line was lost the terms in memory are no longer those
  // of any position past the last checkpoint: like a failed worker, the run
  // keeps that checkpoint and writes none.
  const bool factors_failed = factors_file_failed.load(std::memory_order_relaxed);
  const bool run_failed = worker_failed || factors_failed;
  uint64_t final_position;
  bool final_checkpoint_failed = false;
  if (run_failed) {
    // The last checkpoint is the last position known to be tested.
    final_position = checkpoint_mark.position;
  } else {
    final_position = candidate_position();
    final_checkpoint_failed = checkpoint_write(&session, final_position) != 0;
  }
  if (final_position >= s.pmax) {
    fprintf(stderr, "Sieve complete: %" PRIu64 " <= p < %" PRIu64 "\n", s.pmin, s.pmax);
  } else {
    fprintf(stderr, "Sieve incomplete: %" PRIu64 " <= p < %" PRIu64 "\n", s.pmin, final_position);
  }
  // When the end could not be saved, the last good checkpoint lets the next
  // run redo the part whose removals are not in the output file.
  checkpoint_finish(&session, final_position >= s.pmax && !run_failed && !final_checkpoint_failed);
  search_finish();
  candidate_source_destroy();
  prime_table_free();
  if (!run_failed) print_count_and_sum();
  print_final_statistics(final_position);
  // A run whose end could not be saved, complete or not, must not look
  // finished to the scripts that drive it; the kept checkpoint lets a rerun
  // go on from the last position that was saved.
  return run_failed || final_checkpoint_failed ? 1 : 0;
}

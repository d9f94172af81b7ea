#include "driver/run_sequence.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/clocks.h"
#include "base/console_queue.h"
#include "base/file_names.h"
#include "base/opencl_device.h"
#include "base/os_files.h"
#include "base/plural.h"
#include "base/standard_streams.h"
#include "base/stop_requests.h"
#include "base/version.h"
#include "driver/candidate_source.h"
#include "driver/checkpoint.h"
#include "driver/command_line.h"
#include "driver/config_file.h"
#include "driver/estimate.h"
#include "driver/options.h"
#include "driver/run_files.h"
#include "driver/settings_check.h"
#include "driver/status.h"
#include "driver/workers.h"
#include "primes/prime_table.h"
#include "search/kernels/opencl_screen.h"
#include "search/sieve_file.h"
#include "search/search_start.h"

void print_banner() { print_version_lines(stderr, "corvane"); }

int settings_complete(run_state* run, process_priority_setter_fn set_process_priority) {
  run_settings& s = run->settings;
  if (s.pmin < 3) s.pmin = 3;
  // settings_check has refused every other pmin not below pmax.
  if (s.pmax == 0 && s.pmin <= largest_pmin_for_default_pmax) {
    s.pmax = s.pmin + 1000000000;
    s.pmax_defaulted = true;
  }
  if (s.pmin >= s.pmax) return 1;
  run->checkpoint_period_usec = static_cast<uint64_t>(s.checkpoint) * 1000000u;
  run->report_period_usec = static_cast<uint64_t>(s.report) * 1000000u;
  // Every worker should find a chunk of its own in a block.
  if (s.threads != 0 && s.blocksize / s.chunksize < s.threads) s.chunksize = s.blocksize / s.threads;
  if (s.priority != 0) set_process_priority(os_nice_of(s.priority));
  // qmax <= 2^31, so the square is at most 2^62 and exact in 64 bits.
  if (static_cast<uint64_t>(s.qmax) * s.qmax > s.pmax) {
    // pmax <= 2^62 rounds to a double of at most 2^62, whose root is at most
    // 2^31 and fits the 32-bit field.
    long double root = sqrtl(static_cast<long double>(static_cast<double>(s.pmax)));
    s.qmax = static_cast<uint32_t>(root);
  }
  // The device screens the primes of the generator's ranges, not the
  // block sieve's chunks.
  if (s.gpu != gpu_none && block_sieve_used(&s)) {
    fprintf(stderr, "Option conflict: --gpu needs qmax at its default (at least the square root of pmax)\n");
    return 1;
  }
  return -1;
}

void print_settings_notices(const run_state* run) {
  const run_settings& s = run->settings;
  if (s.pmax_defaulted) fprintf(stderr, "pmax not specified, using default pmax = pmin + 1e9\n");
  if (s.block_options_given && !block_sieve_used(&s))
    fprintf(stderr, "Warning: -B, -C and --blocks have no effect without the block sieve (-Q below the square root "
                    "of pmax)\n");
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

void main_loop(run_state* run, os_thread* const* workers, unsigned count, checkpoint_session* session) {
  const run_settings& s = run->settings;
  const uint64_t report_period_usec = run->report_period_usec;
  const uint64_t checkpoint_period_usec = run->checkpoint_period_usec;
  for (;;) {
    if (run->stop_requested.load(std::memory_order_relaxed)) return;
    uint64_t now_wall = wall_clock_usec();
    uint64_t now_cpu = process_cpu_usec();
    uint64_t now_cycles = read_cycle_counter();
    // A report of 0 means no periodic status line at all.
    const bool reporting = s.report != 0;
    uint64_t next_report = run->last_report.wall + report_period_usec;
    if (reporting && now_wall >= next_report) {
      // With the live line the report period still paces the stop rate.
      if (!run->live_status) print_status_line(run, now_wall, now_cpu, now_cycles);
      // Factors too thin to be worth the time: a stop as on Ctrl-C.
      if (stop_rate_check(run, now_wall)) return;
      next_report = now_wall + report_period_usec;
    }
    uint64_t next_live = run->last_live_wall + live_period_usec;
    if (run->live_status && now_wall >= next_live) {
      show_live_status(run, now_wall);
      next_live = now_wall + live_period_usec;
    }
    uint64_t next_checkpoint = 0;
    if (s.checkpoint != 0) {
      next_checkpoint = run->last_checkpoint.wall + checkpoint_period_usec;
      // Once a worker has ended, its arrival is already counted and the
      // barrier could not hold the others any more.
      if (now_wall >= next_checkpoint && !run->worker_finished.load(std::memory_order_relaxed)) {
        checkpoint_barrier(run, now_wall, session);
        next_checkpoint = now_wall + checkpoint_period_usec;
      }
    }
    // With nothing due, sleep as long as the 32-bit wait allows; a worker's
    // end still wakes the loop at once.
    uint64_t wake_up = reporting ? next_report : now_wall + longest_wait_usec;
    if (s.checkpoint != 0 && (!reporting || next_checkpoint < next_report)) wake_up = next_checkpoint;
    if (run->live_status && next_live < wake_up) wake_up = next_live;
    if (os_wait_any(workers, count, wait_milliseconds(wake_up, now_wall)) < 0) continue;
    for (unsigned i = 0; i < count; i++) {
      if (!os_thread_ended(workers[i])) continue;
      unsigned code = 0;
      if (os_thread_exit_code(workers[i], &code) && code != 0)
        run->stop_requested.store(true, std::memory_order_relaxed);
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

// Closes the run's devices however the run ends.
struct device_scope {
  run_state* run;
  ~device_scope() {
    for (uint32_t d = 0; d < run->device_count; d++) {
      opencl_screen_close(run->device_screens[d]);
      run->device_screens[d] = nullptr;
    }
    run->device_count = 0;
  }
};

// Opens the devices the settings name, each with its kernel built. 0, or 1
// after the line that says why not.
int open_devices(run_state* run) {
  const run_settings& s = run->settings;
  if (s.gpu == gpu_none) return 0;
  uint32_t numbers[max_devices];
  uint32_t count = 0;
  if (s.gpu == gpu_listed) {
    for (; count < s.gpu_count; count++) numbers[count] = s.gpu_list[count];
  } else {
    uint32_t found = 0, first = 0;
    if (opencl_count_devices(&found, &first) != 0) return 1;
    if (found == 0) {
      fprintf(stderr, "No OpenCL device found (see --list-devices)\n");
      return 1;
    }
    if (s.gpu == gpu_first) numbers[count++] = first;
    for (uint32_t d = 0; s.gpu == gpu_all && d < found && count < max_devices; d++) numbers[count++] = d;
  }
  for (uint32_t d = 0; d < count; d++) {
    opencl_screen_config config;
    config.device = static_cast<int32_t>(numbers[d]);
    config.build_log = kernel_build_log_name;
    opencl_screen* screen = opencl_screen_open(config);
    if (!screen) return 1;
    run->device_screens[run->device_count] = screen;
    run->device_numbers[run->device_count++] = numbers[d];
  }
  return 0;
}

// A complete sieve whose output could not be written: its terms are in
// place, read and cleared of the factors after them; the output and the
// checkpoint are written, and nothing is sieved.
int write_pending_output(run_state* run, checkpoint_session* session) {
  const run_settings& s = run->settings;
  run->sieve_start_wall = wall_clock_usec();
  run->sieve_start_cpu = process_cpu_usec();
  const uint64_t position = session->saved.p;
  run->start_position = position;
  const bool failed = checkpoint_write(run, session, position) != 0;
  fprintf(stderr, "Sieve complete: %" PRIu64 " <= p < %" PRIu64 "\n", s.pmin, s.pmax);
  checkpoint_finish(session);
  search_finish(&run->search);
  prime_table_free();
  print_count_and_sum(run);
  print_final_statistics(run, position);
  return failed ? 1 : 0;
}

// run_main's part after the banner, on the run's record.
int run_with_state(run_state* run, int argc, char** argv) {
  int status = settings_read(run, argc, argv);
  if (status >= 0) return status;
  // Its refusals (options that conflict once completed) are refusals of
  // the settings as well: one line and the hint, before anything else.
  status = settings_complete(run);
  if (status >= 0) return settings_refused(argc > 0 ? argv[0] : "corvane");
  const run_settings& s = run->settings;
  search_state* search = &run->search;
  search->extend_small_primes = prime_table_extend;

  // Whether this run resumes a checkpoint decides where its terms come
  // from, so it is settled before the search starts; nothing is written
  // until the directory's lock is held.
  status = check_distinct_files(run);
  if (status >= 0) return status;
  // The devices, and their kernel built, before anything is written: a
  // machine without them ends here with its one line.
  device_scope device_closer{run};
  if (open_devices(run) != 0) return 1;
  checkpoint_session session;
  status = checkpoint_start(run, &session);
  if (status >= 0) return status;
  if (search->settings.input && check_sieve_file_opens(search->settings.input) != sieve_file_ok) return 1;
  // Only now, so that a refusal of the settings, of this directory's files
  // or of a missing input is the first and only line.
  print_banner();
  for (uint32_t d = 0; d < run->device_count; d++)
    fprintf(stderr, "Using OpenCL device %u: %s\n", run->device_numbers[d],
            opencl_screen_device_name(run->device_screens[d]));
  print_settings_notices(run);
  if (!search->settings.output && !s.estimate)
    fprintf(stderr, "Warning: no output file (-o): the surviving terms will not be saved\n");
  // Whether it resumes, before the lines of the terms it reads for that.
  run->start_position = checkpoint_announce(&session) | 1;
  prime_table_extend(prime_table_size_needed(&s));
  status = search_start(search, s.pmax);
  if (status >= 0) return status;
  // From where this command would sieve, a checkpoint's position included;
  // the directory's lock is not taken, since nothing is written.
  if (s.estimate) {
    status = run_estimate(run, session.saved.p | 1);
    prime_table_free();
    return status;
  }
  status = checkpoint_take_over(run, &session);
  if (status < 0) status = checkpoint_write_start(&session);
  if (status >= 0) return status;
  if (session.resumed && session.saved.output_pending && session.saved.p >= s.pmax)
    return write_pending_output(run, &session);
  fprintf(stderr, "Sieve started: %" PRIu64 " <= p < %" PRIu64 "\n", s.pmin, s.pmax);
  candidate_source_create(run, run->start_position);

  stop_requests_saved* saved_handlers = stop_requests_install(&run->stop_requested);

  run->checkpoint_arrived = create_barrier_semaphore();
  run->checkpoint_resume = create_barrier_semaphore();

  // On a terminal the status is one line rewritten in place, unless asked
  // for lines; -q, which keeps the console quiet, keeps the periodic lines.
  run->live_status = s.report != 0 && !s.status_lines && !search->settings.quiet && stream_is_terminal(STDERR_FILENO);
  // From here until the end every line goes through the console queue, so
  // that a console nobody reads holds up no worker and no checkpoint.
  console_queue_start();
  run->sieve_start_wall = wall_clock_usec();
  run->sieve_start_cpu = process_cpu_usec();
  const unsigned thread_count = run_worker_count(run);
  os_thread* workers[max_workers] = {};
  for (unsigned i = 0; i < thread_count; i++) {
    workers[i] = worker_launch(run, i);
    if (!workers[i]) {
      perror("_beginthreadex");
      exit(1);
    }
  }
  run->last_checkpoint = {run->sieve_start_wall, run->start_position};
  report_mark_start(run, run->sieve_start_wall, run->sieve_start_cpu, run->start_position);

  main_loop(run, workers, thread_count, &session);
  // The live line stays, with the figures it ended on, as a line of its own.
  if (run->live_status) {
    show_live_status(run, wall_clock_usec());
    console_queue_end_status();
  }

  fprintf(stderr, "Waiting for threads to exit\n");
  // The handlers stay until the end is saved and shown: once the first
  // worker is done the others may still sieve for a while, and a stop then
  // must stop them cleanly too; a stop after the last one has ended has
  // nothing left to stop, and must not end the program before its final
  // checkpoint or with the workers' last lines still queued.
  os_wait_all(workers, thread_count);
  bool worker_failed = false, device_failed = false;
  for (unsigned i = 0; i < thread_count; i++) {
    unsigned code = 0;
    if (os_thread_exit_code(workers[i], &code) && code != 0) {
      fprintf(stderr, "Thread %d failed: %lX\n", static_cast<int>(i), static_cast<unsigned long>(code));
      // A failed device counted nothing it did not finish: its state is
      // saved like a stop's.
      if (code == worker_exit_device_failed)
        device_failed = true;
      else
        worker_failed = true;
    }
    os_thread_close(workers[i]);
  }
  os_semaphore_destroy(run->checkpoint_arrived);
  os_semaphore_destroy(run->checkpoint_resume);
  run->checkpoint_arrived = run->checkpoint_resume = nullptr;

  // After a factor line was lost the terms in memory are no longer those
  // of any position past the last checkpoint: like a failed worker, the run
  // keeps that checkpoint and writes none.
  const bool factors_failed = search->factors_file_failed.load(std::memory_order_relaxed);
  const bool run_failed = worker_failed || factors_failed;
  uint64_t final_position;
  bool final_checkpoint_failed = false;
  if (worker_failed) {
    // The last checkpoint is the last position known to be tested.
    final_position = run->last_checkpoint.position;
  } else if (factors_failed) {
    // The last state saved is where a rerun goes on.
    final_position = session.saved.p;
  } else {
    final_position = candidate_position(run);
    final_checkpoint_failed = checkpoint_write(run, &session, final_position) != 0;
  }
  if (final_position >= s.pmax) {
    fprintf(stderr, "Sieve complete: %" PRIu64 " <= p < %" PRIu64 "\n", s.pmin, s.pmax);
  } else {
    fprintf(stderr, "Sieve incomplete: %" PRIu64 " <= p < %" PRIu64 "\n", s.pmin, final_position);
  }
  // When the end could not be saved, the last good checkpoint lets the next
  // run redo the part whose removals are not in the output file; when it
  // was, the checkpoint says the sieve is complete.
  checkpoint_finish(&session);
  search_finish(search);
  candidate_source_destroy(run);
  prime_table_free();
  // After a lost factor line, the totals of what was saved, which match the
  // position above; after a failed worker nothing is known to match.
  if (!run_failed)
    print_count_and_sum(run);
  else if (!worker_failed)
    print_count_and_sum_of({session.saved.count, session.saved.sum});
  print_final_statistics(run, final_position);
  // The console is a courtesy: what it did not take is only counted, since
  // the factors file holds every factor.
  const uint64_t not_shown = console_queue_stop();
  stop_requests_remove(saved_handlers);
  if (not_shown != 0)
    fprintf(stderr, "%" PRIu64 " console line%s not shown: the console was not read; the factors file holds every factor\n",
            not_shown, plural(not_shown));
  // A run whose end could not be saved, complete or not, must not look
  // finished to the scripts that drive it; the kept checkpoint lets a rerun
  // go on from the last position that was saved.
  return run_failed || device_failed || final_checkpoint_failed ? 1 : 0;
}

}  // namespace

int settings_read(run_state* run, int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "corvane";
  if (FILE* file = os_fopen(config_file_name, "r")) {
    int status = config_file_read(run, file, config_file_name);
    fclose(file);
    if (status != -1) return settings_refused(program);
  } else if (errno == EISDIR) {
    // Windows opens no directory, where Linux fails its first read.
    config_file_unreadable(config_file_name, 1, EISDIR);
    return settings_refused(program);
  }
  int status = command_line_read(run, argc, argv);
  if (status != -1) return status;
  if (run->settings.help) {
    print_help();
    return 0;
  }
  if (run->settings.version) {
    print_version_lines(stdout, "corvane");
    return 0;
  }
  if (run->settings.list_devices) return opencl_list_devices(stdout);
  if (settings_check(run) != 0) return settings_refused(program);
  return -1;
}

int run_main(int argc, char** argv) {
  // Before any file is opened, so that none takes a console's number.
  reopen_closed_standard_descriptors();
  ignore_broken_pipes();
  // Line-buffered, so that stdout and stderr sent to one file keep the
  // order in which the lines were printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  run_state run;
  run.program_start_wall = wall_clock_usec();
  run.program_start_cpu = process_cpu_usec();
  return run_with_state(&run, argc, argv);
}

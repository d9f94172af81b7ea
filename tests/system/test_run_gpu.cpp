// Whole runs with the OpenCL device (PoCL on the CPU in CI): the device
// alone and beside threads must remove the same terms, leave the same
// survivors and count the same candidates as the CPU path; a stopped device
// run resumes to the same end; the device list; and the clear end of a run
// without the platform or the device it asks for, before any file is written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "support/directory_entries.h"
#include "support/program_session.h"
#include "support/run_program.h"
#include "support/term_reference.h"

namespace {

// PoCL would start a thread per core; two keep the tests light on a
// shared machine, and the device's pace then matches a loaded CI box.
const std::vector<std::string> device_environment = {"POCL_MAX_PTHREAD_COUNT=2"};

struct job {
  const char* what;
  bool primorial;
  uint32_t nmin, nmax;
  uint64_t pmin, pmax;
};
const job jobs[] = {
    {"factorial from 3, p from 3", false, 3, 300, 3, 400000},
    {"primorial from 3, p from 3", true, 3, 1000, 3, 600000},
    {"factorial from 100, p around 2^32", false, 100, 2000, 4294967296 - 300000, 4294967296 + 300000},
    {"primorial from 200, p from 2^50", true, 200, 6000, uint64_t{1} << 50, (uint64_t{1} << 50) + 400000},
    {"factorial, p just below 2^62", false, 3, 1000, 4611686018427387903 - 600000, 4611686018427387903},
    // The first batches of the device hold only p at or below nmin, which
    // divide no term and are counted without a screen.
    {"factorial from 50000, p from 3", false, 50000, 50100, 3, 400000},
};

struct run_outcome {
  std::map<std::string, std::string> factors;  // term -> p, from the factors file
  std::string survivors;
  std::string count_line;
};

run_outcome outcome_in(const temp_dir& dir, const program_result& result) {
  run_outcome outcome;
  std::string factors_file = dir.file("cvfactors.txt");
  for (const std::string& line : split_lines(file_exists(factors_file) ? read_file(factors_file) : "")) {
    size_t bar = line.find(" | ");
    EXPECT_NE(bar, std::string::npos) << line;
    if (bar == std::string::npos) continue;
    EXPECT_TRUE(outcome.factors.insert({line.substr(bar + 3), line.substr(0, bar)}).second) << "twice: " << line;
  }
  outcome.survivors = read_file(dir.file("out.txt"));
  outcome.count_line = line_starting(result.err, "count=");
  EXPECT_FALSE(outcome.count_line.empty()) << result.err;
  return outcome;
}

std::vector<std::string> job_arguments(const job& j) {
  return {j.primorial ? "--primorial" : "--factorial", "--nmin", std::to_string(j.nmin), "--nmax",
          std::to_string(j.nmax), "--pmin", std::to_string(j.pmin), "--pmax", std::to_string(j.pmax),
          "--output", "out.txt", "-q"};
}

run_outcome run_job(const job& j, const std::vector<std::string>& extra, const char* pocl_devices = nullptr,
                    program_result* seen = nullptr) {
  temp_dir dir;
  run_options options = in_directory(dir);
  options.environment = device_environment;
  if (pocl_devices) options.environment.push_back(std::string("POCL_DEVICES=") + pocl_devices);
  std::vector<std::string> arguments = job_arguments(j);
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  program_result result = run_corvane(arguments, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  if (seen) *seen = result;
  return outcome_in(dir, result);
}

// The primes each device screened, from its closing line "OpenCL device N:
// P primes, ...", by device number.
std::map<unsigned, uint64_t> device_shares(const std::string& err) {
  std::map<unsigned, uint64_t> shares;
  for (const std::string& line : split_lines(err)) {
    unsigned device = 0;
    unsigned long long primes = 0;
    if (sscanf(line.c_str(), "OpenCL device %u: %llu primes, waited for primes ", &device, &primes) == 2)
      shares[device] = primes;
  }
  return shares;
}

std::set<std::string> terms_of(const run_outcome& outcome) {
  std::set<std::string> terms;
  for (const auto& [term, p] : outcome.factors) terms.insert(term);
  return terms;
}

TEST(gpu_runs, the_device_alone_and_beside_threads_match_the_cpu_path) {
  for (const job& j : jobs) {
    SCOPED_TRACE(j.what);
    const run_outcome cpu = run_job(j, {"--sse2", "-t", "1"});
    // High up a short span holds no factor; the survivors and the count
    // still show every candidate screened (the unit tests put hits there).
    if (j.pmin < 1000000) {
      ASSERT_GE(cpu.factors.size(), 3u);
    }
    // One worker meets the candidates in increasing order, so each term
    // names its smallest factor, on the device as on the CPU.
    const run_outcome alone = run_job(j, {"--gpu", "-t", "0"});
    EXPECT_EQ(alone.factors, cpu.factors);
    EXPECT_EQ(alone.survivors, cpu.survivors);
    EXPECT_EQ(alone.count_line, cpu.count_line);
    const run_outcome beside = run_job(j, {"--gpu=0", "-t", "2"});
    EXPECT_EQ(terms_of(beside), terms_of(cpu));
    EXPECT_EQ(beside.survivors, cpu.survivors);
    EXPECT_EQ(beside.count_line, cpu.count_line);
  }
}

// Two devices, alike and unlike, with and without threads: the same
// terms, survivors and count as the CPU path, every device named, each with
// its share of the primes.
TEST(gpu_runs, every_listed_device_runs_and_the_run_matches_the_cpu_path) {
  struct setup {
    const char* devices;
    std::vector<std::string> options;
  } setups[] = {
      {"pthread pthread", {"--gpu=0,1", "-t", "0"}},
      {"basic pthread", {"--gpu=all", "-t", "1"}},
  };
  for (const job& j : jobs) {
    SCOPED_TRACE(j.what);
    const run_outcome cpu = run_job(j, {"-t", "1"});
    for (const setup& with : setups) {
      SCOPED_TRACE(with.devices);
      program_result result;
      const run_outcome devices = run_job(j, with.options, with.devices, &result);
      EXPECT_EQ(terms_of(devices), terms_of(cpu));
      EXPECT_EQ(devices.survivors, cpu.survivors);
      EXPECT_EQ(devices.count_line, cpu.count_line);
      EXPECT_NE(result.err.find("\nUsing OpenCL device 0: "), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("\nUsing OpenCL device 1: "), std::string::npos) << result.err;
      EXPECT_EQ(device_shares(result.err).size(), 2u) << result.err;
    }
  }
}

// The faster device does the larger share: PoCL's pthread device runs on
// eight threads here, its basic one on one, so that even a machine loaded
// to the full, which shares its cores among threads, keeps it faster, over
// a span long enough that a slow start (PoCL compiles for each device on
// its first launch) weighs little.
TEST(gpu_runs, the_faster_device_does_the_larger_share) {
  const job j = {"factorial to 3000, p to 1e7", false, 3, 3000, 3, 10000000};
  temp_dir dir;
  run_options options = in_directory(dir);
  options.environment = {"POCL_MAX_PTHREAD_COUNT=8", "POCL_DEVICES=basic pthread"};
  std::vector<std::string> arguments = job_arguments(j);
  for (const char* extra : {"--gpu=0,1", "-t", "0"}) arguments.push_back(extra);
  const program_result result = run_corvane(arguments, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::map<unsigned, uint64_t> shares = device_shares(result.err);
  ASSERT_EQ(shares.size(), 2u) << result.err;
  EXPECT_GT(shares.at(1), shares.at(0)) << result.err;
  printf("shares: basic %" PRIu64 ", pthread %" PRIu64 " primes\n", shares.at(0), shares.at(1));
}

// A gpu line in the configuration file counts like --gpu, and names the
// device in the run's output.
TEST(gpu_runs, a_gpu_line_in_the_configuration_file_runs_the_device) {
  const job& j = jobs[0];
  const run_outcome cpu = run_job(j, {"-t", "1"});
  temp_dir dir;
  write_file(dir.file("cvconfig.txt"), "gpu\nthreads 0\n");
  run_options options = in_directory(dir);
  options.environment = device_environment;
  program_result result = run_corvane(job_arguments(j), options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("\nUsing OpenCL device "), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("Using OpenCL device "), std::string::npos) << result.out;
  const run_outcome device = outcome_in(dir, result);
  EXPECT_EQ(device.factors, cpu.factors);
  EXPECT_EQ(device.count_line, cpu.count_line);
}

// The position a checkpoint file records, or 0.
uint64_t checkpoint_position(const temp_dir& dir) {
  const std::string path = dir.file("cvcheckpoint.txt");
  if (!file_exists(path)) return 0;
  const std::string text = read_file(path);
  const size_t at = text.find(",p=");
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 3, nullptr, 10);
}

// Sets the environment of the sessions started in its scope (they inherit
// the test's own).
struct session_environment {
  std::vector<std::string> names;
  explicit session_environment(const char* pocl_devices) {
    set("POCL_MAX_PTHREAD_COUNT", "2");
    if (pocl_devices) set("POCL_DEVICES", pocl_devices);
  }
  void set(const char* name, const char* value) {
    EXPECT_EQ(setenv(name, value, 1), 0);
    names.push_back(name);
  }
  ~session_environment() {
    for (const std::string& name : names) unsetenv(name.c_str());
  }
};

run_options rerun_options(const temp_dir& dir, const char* pocl_devices) {
  run_options options = in_directory(dir);
  options.environment = device_environment;
  if (pocl_devices) options.environment.push_back(std::string("POCL_DEVICES=") + pocl_devices);
  return options;
}

const job stop_job = {"factorial to 3000, p to 5e6", false, 3, 3000, 3, 5000000};

// Runs the job in dir on to its end; it must leave what the CPU path left.
program_result expect_finishes_as_on_the_cpu(const temp_dir& dir, const std::vector<std::string>& arguments,
                                             const char* pocl_devices, const job& j, const run_outcome& cpu) {
  program_result resumed = run_corvane(arguments, rerun_options(dir, pocl_devices));
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Sieve complete: 3 <= p < " + std::to_string(j.pmax) + "\n"), std::string::npos)
      << resumed.err;
  const run_outcome device = outcome_in(dir, resumed);
  EXPECT_EQ(terms_of(device), terms_of(cpu));
  EXPECT_EQ(device.survivors, cpu.survivors);
  EXPECT_EQ(device.count_line, cpu.count_line);
  return resumed;
}

TEST(gpu_runs, a_stopped_device_run_resumes_to_the_same_end) {
  const run_outcome cpu = run_job(stop_job, {"-t", "1"});
  struct setup {
    const char* devices;
    std::vector<std::string> options;
  } setups[] = {
      {nullptr, {"--gpu", "-t", "0"}},
      {"pthread pthread", {"--gpu=0,1", "-t", "0"}},
  };
  for (const setup& with : setups) {
    SCOPED_TRACE(with.devices ? with.devices : "one device");
    temp_dir dir;
    std::vector<std::string> arguments = job_arguments(stop_job);
    arguments.insert(arguments.end(), with.options.begin(), with.options.end());
    for (const char* extra : {"-c", "1", "-r", "1"}) arguments.push_back(extra);
    program_result stopped;
    bool inside = false;
    {
      session_environment environment(with.devices);
      program_session session;
      session_options options;
      options.directory = dir.path;
      ASSERT_TRUE(session_start(&session, arguments, options));
      // Stopped once a periodic checkpoint lies inside the range and a status
      // line has shown the device's position, with batches on the device:
      // their primes must be screened again on resume.
      inside = session_wait_until(
          &session,
          [&](const program_result& so_far) {
            const uint64_t position = checkpoint_position(dir);
            return position > 3 && position < stop_job.pmax &&
                   ("\n" + so_far.out + so_far.err).find("\np=") != std::string::npos;
          },
          240);
      session_signal(&session, SIGINT);
      stopped = session_finish(&session);
    }
    ASSERT_TRUE(inside) << stopped.out << stopped.err;
    EXPECT_NE((stopped.out + stopped.err).find(" p/sec, "), std::string::npos) << stopped.out << stopped.err;
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("Sieve incomplete: 3 <= p < "), std::string::npos) << stopped.err;
    // A device whose share was done by then says it completed; the stop
    // reaches the others.
    EXPECT_TRUE(std::regex_search(stopped.err, std::regex("\nThread [0-9]+ interrupted\n"))) << stopped.err;
    // The status line it waited for ends with each device's rate.
    EXPECT_NE(stopped.err.find(", device 0 "), std::string::npos) << stopped.err;
    if (with.devices) {
      EXPECT_NE(stopped.err.find(" p/sec, device 1 "), std::string::npos) << stopped.err;
    }
    expect_finishes_as_on_the_cpu(dir, arguments, with.devices, stop_job, cpu);
  }
}

// Killed again and again, each time once a checkpoint beyond the last has
// been saved, two devices leave what one uninterrupted CPU run leaves.
// Bounded: a few kills, each waiting at most for its state.
TEST(gpu_runs, two_devices_survive_a_kill_storm) {
  const job storm_job = {"factorial to 3000, p to 2e7", false, 3, 3000, 3, 20000000};
  const run_outcome cpu = run_job(storm_job, {"-t", "4"});
  temp_dir dir;
  std::vector<std::string> arguments = job_arguments(storm_job);
  for (const char* extra : {"--gpu=0,1", "-t", "0", "-c", "1", "-r", "1"}) arguments.push_back(extra);
  const char* devices = "pthread pthread";
  uint64_t last = 0;
  int kills = 0;
  {
    session_environment environment(devices);
    for (int round = 0; round < 4; round++) {
      program_session session;
      session_options options;
      options.directory = dir.path;
      ASSERT_TRUE(session_start(&session, arguments, options));
      const bool moved = session_wait_until(
          &session, [&](const program_result&) { return checkpoint_position(dir) > last; }, 240);
      session_signal(&session, SIGKILL);
      program_result killed = session_finish(&session);
      if (!moved) break;  // ended before its state could move on
      EXPECT_EQ(killed.exit_status, 128 + SIGKILL) << killed.err;
      kills += killed.exit_status == 128 + SIGKILL;
      const uint64_t position = checkpoint_position(dir);
      EXPECT_GE(position, last);
      last = position;
      // The last run must still have work, for its count line.
      if (last >= storm_job.pmax / 2) break;
    }
  }
  printf("kill storm: %d kills, the last checkpoint at p=%" PRIu64 "\n", kills, last);
  EXPECT_GE(kills, 1);
  expect_finishes_as_on_the_cpu(dir, arguments, devices, storm_job, cpu);
}

// A device that fails in the middle of a run (its kernel launches fail
// from some point on) ends the run with a line naming it and its state
// saved: the rerun goes on from there to what the CPU path leaves.
TEST(gpu_runs, a_device_failing_mid_run_saves_the_state_and_names_the_device) {
  const run_outcome cpu = run_job(stop_job, {"-t", "1"});
  temp_dir dir;
  std::vector<std::string> arguments = job_arguments(stop_job);
  for (const char* extra : {"--gpu=0,1", "-t", "0", "-c", "1", "-r", "1"}) arguments.push_back(extra);
  run_options failing = rerun_options(dir, "pthread pthread");
  failing.environment.push_back("LD_PRELOAD=" OPENCL_LAUNCH_FAULT_LIB);
  failing.environment.push_back("CORVANE_TEST_GOOD_LAUNCHES=12");
  // The shim comes before the sanitizers' runtime in a sanitized build.
  failing.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  program_result failed = run_corvane(arguments, failing);
  EXPECT_EQ(failed.exit_status, 1) << failed.err;
  EXPECT_NE(failed.err.find(") failed: the run stops with its state saved\n"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("OpenCL: "), std::string::npos) << failed.err;  // the call that failed
  const std::string incomplete = line_starting(failed.err, "Sieve incomplete: 3 <= p < ");
  ASSERT_FALSE(incomplete.empty()) << failed.err;
  const uint64_t saved = std::strtoull(incomplete.c_str() + incomplete.rfind(' ') + 1, nullptr, 10);
  EXPECT_EQ(checkpoint_position(dir), saved);
  EXPECT_FALSE(line_starting(failed.err, "count=").empty()) << failed.err;

  program_result resumed = expect_finishes_as_on_the_cpu(dir, arguments, "pthread pthread", stop_job, cpu);
  EXPECT_NE(resumed.err.find("Resuming from checkpoint p=" + std::to_string(saved)), std::string::npos)
      << resumed.err;
}

TEST(gpu_devices, the_list_names_each_platform_and_device_with_its_number) {
  run_options plain;
  plain.unset = {"CUDA_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES", "GPU_DEVICE_ORDINAL"};
  program_result result = run_program(CORVANE_BIN, {"--list-devices"}, plain);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.rfind("Platform 0: ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\n  Device 0: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" compute units, "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" MHz, "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" MiB\n"), std::string::npos) << result.out;
  // What a scheduler set to hide GPUs is named before the list.
  run_options hidden = plain;
  hidden.environment = {"CUDA_VISIBLE_DEVICES=1", "ROCR_VISIBLE_DEVICES=0,2"};
  program_result limited = run_program(CORVANE_BIN, {"--list-devices"}, hidden);
  EXPECT_EQ(limited.exit_status, 0) << limited.err;
  EXPECT_EQ(limited.out.rfind("CUDA_VISIBLE_DEVICES=1: only the GPUs it leaves visible are listed\n"
                              "ROCR_VISIBLE_DEVICES=0,2: only the GPUs it leaves visible are listed\n"
                              "Platform 0: ",
                              0),
            0u)
      << limited.out;
}

// Without the platform or the device asked for, a run ends with one line
// and status 1 before it writes anything; a run without --gpu does not
// notice that OpenCL is missing.
TEST(gpu_devices, no_platform_or_no_such_device_ends_the_run_before_any_file) {
  temp_dir vendors;
  struct refusal {
    const char* what;
    std::vector<std::string> arguments;
    bool empty_vendors;
    const char* pocl_devices;
    const char* line;  // the first line; a refused option adds the hint after it
  } cases[] = {
      {"no platform, --gpu", {"-N", "100", "-P", "1e6", "--gpu"}, true, nullptr, "No OpenCL platform found\n"},
      {"no platform, a device number", {"-N", "100", "-P", "1e6", "--gpu=0", "-t", "0"}, true, nullptr,
       "No OpenCL platform found\n"},
      {"no platform, all", {"-N", "100", "-P", "1e6", "--gpu=all"}, true, nullptr, "No OpenCL platform found\n"},
      {"no platform, the list", {"--list-devices"}, true, nullptr, "No OpenCL platform found\n"},
      {"no such device", {"-N", "100", "-P", "1e6", "--gpu=7"}, false, nullptr, "No OpenCL device 7: "},
      {"past the last device", {"-N", "100", "-P", "1e6", "--gpu=1,2"}, false, "pthread pthread",
       "No OpenCL device 2: 2 found (see --list-devices)\n"},
      {"all, with no device", {"-N", "100", "-P", "1e6", "--gpu=all"}, false, "none",
       "No OpenCL device found (see --list-devices)\n"},
      {"a repeat", {"-N", "100", "-P", "1e6", "--gpu=1,0,1"}, false, nullptr,
       ": invalid argument --gpu 1,0,1 (a device named twice)\n"},
      {"an empty item", {"-N", "100", "-P", "1e6", "--gpu=0,"}, false, nullptr,
       ": invalid argument --gpu 0, (an empty item)\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    run_options options = in_directory(dir);
    if (c.empty_vendors) options.environment = {"OCL_ICD_VENDORS=" + vendors.path};
    if (c.pocl_devices) options.environment = {std::string("POCL_DEVICES=") + c.pocl_devices};
    program_result result = run_corvane(c.arguments, options);
    EXPECT_EQ(result.exit_status, 1);
    std::vector<std::string> lines = split_lines(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE((lines[0] + "\n").find(c.line), std::string::npos) << result.err;
    EXPECT_LE(lines.size(), 2u) << result.err;
    if (lines.size() == 2) {
      EXPECT_EQ(lines[1].rfind("Try `", 0), 0u) << result.err;
    }
    EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{}) << c.what;
  }
  temp_dir dir;
  run_options options = in_directory(dir);
  options.environment = {"OCL_ICD_VENDORS=" + vendors.path};
  program_result plain = run_corvane({"-N", "100", "-P", "1e5", "-o", "out.txt"}, options);
  EXPECT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_TRUE(file_exists(dir.file("out.txt")));
}

}  // namespace

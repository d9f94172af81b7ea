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

run_outcome run_job(const job& j, const std::vector<std::string>& extra) {
  temp_dir dir;
  run_options options = in_directory(dir);
  options.environment = device_environment;
  std::vector<std::string> arguments = job_arguments(j);
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  program_result result = run_corvane(arguments, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return outcome_in(dir, result);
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

TEST(gpu_runs, a_stopped_device_run_resumes_to_the_same_end) {
  const job j = {"factorial to 3000, p to 5e6", false, 3, 3000, 3, 5000000};
  const run_outcome cpu = run_job(j, {"-t", "1"});
  temp_dir dir;
  std::vector<std::string> arguments = job_arguments(j);
  for (const char* extra : {"--gpu", "-t", "0", "-c", "1", "-r", "1"}) arguments.push_back(extra);
  ASSERT_EQ(setenv("POCL_MAX_PTHREAD_COUNT", "2", 1), 0);  // the session's child inherits it
  program_session session;
  session_options options;
  options.directory = dir.path;
  ASSERT_TRUE(session_start(&session, arguments, options));
  // Stopped once a periodic checkpoint lies inside the range and a status
  // line has shown the device's position, with batches on the device:
  // their primes must be screened again on resume.
  const bool inside = session_wait_until(
      &session,
      [&](const program_result& so_far) {
        const uint64_t position = checkpoint_position(dir);
        return position > 3 && position < j.pmax && ("\n" + so_far.out + so_far.err).find("\np=") != std::string::npos;
      },
      240);
  session_signal(&session, SIGINT);
  program_result stopped = session_finish(&session);
  ASSERT_TRUE(inside) << stopped.out << stopped.err;
  EXPECT_NE((stopped.out + stopped.err).find(" p/sec, "), std::string::npos) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("Sieve incomplete: 3 <= p < "), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("Thread 0 interrupted\n"), std::string::npos) << stopped.err;
  run_options rerun = in_directory(dir);
  rerun.environment = device_environment;
  program_result resumed = run_corvane(arguments, rerun);
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Sieve complete: 3 <= p < 5000000"), std::string::npos) << resumed.err;
  const run_outcome device = outcome_in(dir, resumed);
  EXPECT_EQ(terms_of(device), terms_of(cpu));
  EXPECT_EQ(device.survivors, cpu.survivors);
  EXPECT_EQ(device.count_line, cpu.count_line);
}

TEST(gpu_devices, the_list_names_each_platform_and_device_with_its_number) {
  program_result result = run_program(CORVANE_BIN, {"--list-devices"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.rfind("Platform 0: ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\n  Device 0: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" compute units, "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" MHz, "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" MiB\n"), std::string::npos) << result.out;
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
    const char* line;
  } cases[] = {
      {"no platform, --gpu", {"-N", "100", "-P", "1e6", "--gpu"}, true, "No OpenCL platform found\n"},
      {"no platform, a device number", {"-N", "100", "-P", "1e6", "--gpu=0", "-t", "0"}, true,
       "No OpenCL platform found\n"},
      {"no platform, the list", {"--list-devices"}, true, "No OpenCL platform found\n"},
      {"no such device", {"-N", "100", "-P", "1e6", "--gpu=7"}, false, "No OpenCL device 7: "},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    run_options options = in_directory(dir);
    if (c.empty_vendors) options.environment = {"OCL_ICD_VENDORS=" + vendors.path};
    program_result result = run_corvane(c.arguments, options);
    EXPECT_EQ(result.exit_status, 1);
    std::vector<std::string> lines = split_lines(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ((lines.back() + "\n").rfind(c.line, 0), 0u) << result.err;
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

// Lane-steps per second of the whole device path (the real program with
// --gpu -t 0: the primes generated on the host, batches in flight on the
// OpenCL device, flagged lanes recomputed on the host) against the plain
// OpenCL probe (../shared/oclprobe), built and run in the same run on the
// same (first) device, at the three walks of the GPU cost table
// (bench/gpu_cost.sh): factorial n <= 10^4 and 10^6, primorial n <= 10^7,
// p from 10^12.
//
//   bench_gpu [--seconds S]   (S: the rough length of each program run, default 6)
//   bench_gpu --plan factorial|primorial N P
//       prints the groups that the device walks for n <= N at p from P, per
//       loop of the kernel: "loop L groups G steps S" (L: k, or 10 + k for
//       a run of groups of k by differences), for bench/gpu_cost.sh.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "primes/prime_table.h"
#include "search/kernels/opencl_screen.h"
#include "search/kernels/opencl_screen_internal.h"
#include "support/shared_probe.h"

namespace {

// The whole output of a command, or "" when it failed.
std::string output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  return pclose(pipe) == 0 ? text : "";
}

// The probe's G lane-steps per second: 65536 lanes, N = 10000, as its README runs it.
double probe_rate(const std::string& directory) {
  const std::string binary = directory + "/oclprobe";
  const std::string source = shared_probe_source("oclprobe/oclprobe.cpp");
  const std::string build = "g++ -O2 -o '" + binary + "' '" + source + "' -lOpenCL";
  if (std::system(build.c_str()) != 0) {
    std::printf("probe: build failed: %s\n", build.c_str());
    return 0;
  }
  double best = 0;
  for (int run = 0; run < 3; run++) {
    const std::string text = output_of("'" + binary + "' 65536 10000");
    std::printf("probe: %s", text.c_str());
    const char* at = std::strstr(text.c_str(), " s = ");
    if (at) best = std::max(best, std::atof(at + 5));
  }
  return best * 1e9;
}

struct point {
  const char* what;
  bool primorial;
  uint32_t nmax;
  uint64_t pmin;
  double steps;         // multipliers per lane
};

// lane-steps per second of one run of the program over the point's span.
double program_rate(const std::string& directory, const point& at, double seconds, double guess) {
  const double log_p = std::log(double(at.pmin));
  const double span = std::ceil(guess / at.steps * seconds * log_p / 2) * 2;
  const uint64_t pmin = at.pmin;
  const uint64_t pmax = pmin + static_cast<uint64_t>(span);
  const std::string run_directory = directory + "/bench_gpu_run";
  const std::string command = "rm -rf '" + run_directory + "' && mkdir '" + run_directory + "' && cd '" +
                              run_directory + "' && '" CORVANE_BIN "' " + (at.primorial ? "-y" : "-x") +
                              " -n 3 -N " + std::to_string(at.nmax) + " -p " + std::to_string(pmin) + " -P " +
                              std::to_string(pmax) + " --gpu -t 0 -q -c 0 -r 0 2>&1";
  const std::string text = output_of(command);
  const char* count = std::strstr(text.c_str(), "count=");
  const char* elapsed = std::strstr(text.c_str(), " init + ");
  if (!count || !elapsed) {
    std::printf("the run failed: %s\n%s", command.c_str(), text.c_str());
    return 0;
  }
  const double candidates = std::atof(count + 6);
  const double sieve_seconds = std::atof(elapsed + 8);
  std::printf("  %s: %.0f primes x %.0f steps in %.2f s of sieve\n", at.what, candidates, at.steps, sieve_seconds);
  // The device's own closing line: the share of its time it sat idle for
  // want of primes once it had begun.
  if (const char* wait = std::strstr(text.c_str(), "waited for primes "))
    std::printf("  %s: device waited for primes %.1f%% of its time\n", at.what, std::atof(wait + 18));
  return sieve_seconds > 0 ? candidates * at.steps / sieve_seconds : 0;
}

// The device's plan of the walk for p from p_min, summed per loop.
int print_plan(bool primorial, uint32_t nmax, uint64_t p_min) {
  opencl_walk walk;
  walk.primorial = primorial;
  walk.end = nmax;
  walk.table = prime_table_extend(nmax + 1);
  walk_plan plan;
  plan_walk(walk, p_min - 1, &plan);
  uint64_t groups[15] = {}, steps[15] = {};
  for (uint32_t at = 0; at < plan.segment_count; at++) {
    const uint64_t* segment = &plan.segments[walk_segment_words * at];
    const uint32_t k = segment[0] & 7, loop = k + ((segment[0] & segment_difference) ? 10 : 0);
    groups[loop] += segment[1];
    steps[loop] += segment[1] * k;
  }
  for (uint32_t loop = 0; loop < 15; loop++)
    if (groups[loop]) std::printf("loop %u groups %llu steps %llu\n", loop, (unsigned long long)groups[loop],
                                  (unsigned long long)steps[loop]);
  prime_table_free();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--plan") == 0)
    return print_plan(std::strcmp(argv[2], "primorial") == 0, uint32_t(std::atof(argv[3])), uint64_t(std::atof(argv[4])));
  double seconds = 6;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  const std::string directory = benchmark_directory();
  const double probe = probe_rate(directory);
  if (probe <= 0) return 1;
  std::printf("probe: best %.3f G lane-steps/s\n", probe / 1e9);
  // The odd primes up to 10^7 are 664578 multipliers.
  const point points[] = {
      {"factorial-1e4: factorial n <= 10^4, p from 10^12", false, 10000, 1000000000000, 9998},
      {"factorial-1e6: factorial n <= 10^6, p from 10^12", false, 1000000, 1000000000000, 999998},
      {"primorial-1e7: primorial n <= 10^7, p from 10^12", true, 10000000, 1000000000000, 664578},
  };
  for (const point& at : points) {
    // A short first run (its kernel compiled, its pace seen), then the timed one.
    const double first = program_rate(directory, at, 1, probe);
    const double rate = program_rate(directory, at, seconds, first > 0 ? first : probe);
    std::printf("%s: %.3f G lane-steps/s, %.2f of the probe\n", at.what, rate / 1e9, rate / probe);
  }
  // Where the device could wait for primes: near 2^61, where a restart of
  // the generator costs seconds, and at n <= 1000, where a prime's walk is
  // short. Runs of several ranges, so that restarts fall inside them.
  const point waits[] = {
      {"prime-wait factorial n <= 1000, p from 10^12", false, 1000, 1000000000000, 998},
      {"prime-wait factorial n <= 1000, p from 2^61", false, 1000, uint64_t{1} << 61, 998},
      {"prime-wait factorial n <= 10^4, p from 2^61", false, 10000, uint64_t{1} << 61, 9998},
  };
  for (const point& at : waits) {
    const double first = program_rate(directory, at, 1, probe);
    program_rate(directory, at, 3 * seconds, first > 0 ? first : probe);
  }
  std::system(("rm -rf '" + directory + "/bench_gpu_run'").c_str());
  return 0;
}

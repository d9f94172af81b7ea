// Whole-program throughput: runs the real sieve on one fixed job with 1, 2,
// 4, 8 and all cores and prints p per second and the speed-up over 1 thread,
// for the default code path and for each path named on the command line.
//
//   bench_run [--nmax N] [--pmin P] [--span S] [--path "ARGS"]...
//   e.g. bench_run --path "" --path "--avx2"
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double run_seconds(const std::string& directory, const std::string& arguments) {
  std::string command = "cd '" + directory + "' && rm -f cvcheckpoint.txt cvfactors.txt && '" CORVANE_BIN "' " +
                        arguments + " >/dev/null 2>run.err";
  auto begin = std::chrono::steady_clock::now();
  int status = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (status != 0) {
    std::fprintf(stderr, "run failed (status %d): %s\n", status, command.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t nmax = 10000, pmin = 1000000000000ull, span = 100000000ull;
  std::vector<std::string> paths;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--nmax")) nmax = std::strtoull(argv[i + 1], nullptr, 0);
    else if (!std::strcmp(argv[i], "--pmin")) pmin = std::strtoull(argv[i + 1], nullptr, 0);
    else if (!std::strcmp(argv[i], "--span")) span = std::strtoull(argv[i + 1], nullptr, 0);
    else if (!std::strcmp(argv[i], "--path")) paths.push_back(argv[i + 1]);
  }
  if (paths.empty()) paths.push_back("");

  char pattern[] = "/tmp/corvane-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string directory = pattern;
  unsigned cores = std::thread::hardware_concurrency();
  std::vector<unsigned> thread_counts = {1, 2, 4, 8};
  if (cores > 8) thread_counts.push_back(cores > 32 ? 32 : cores);

  std::printf("job: factorial 3 <= n <= %" PRIu64 ", %" PRIu64 " <= p < %" PRIu64 " (%u cores)\n", nmax, pmin,
              pmin + span, cores);
  for (const std::string& path : paths) {
    double one_thread_rate = 0;
    for (unsigned threads : thread_counts) {
      std::string arguments = "-x -n 3 -N " + std::to_string(nmax) + " -p " + std::to_string(pmin) + " -P " +
                              std::to_string(pmin + span) + " -t " + std::to_string(threads) + " -c 0 -r 3600 " + path;
      double seconds = run_seconds(directory, arguments);
      if (seconds <= 0) return 1;
      double rate = static_cast<double>(span) / seconds;
      if (threads == 1) one_thread_rate = rate;
      std::printf("path %-10s threads %2u: %8.2f s, %12.0f p/sec, speed-up %5.2f (%.2f of linear)\n",
                  path.empty() ? "default" : path.c_str(), threads, seconds, rate, rate / one_thread_rate,
                  rate / one_thread_rate / threads);
      std::fflush(stdout);
    }
  }
  std::string cleanup = "rm -rf '" + directory + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

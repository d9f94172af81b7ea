// Lane-steps per second of the wide AVX2 kernels, one core and all cores,
// against the machine's measuring stick (../shared/limitprobe) built and run
// in the same process.
//
//   bench_avx2 [--n N] [--no-probe]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "search/kernels/kernel_avx2.h"

namespace {

struct moduli {
  const char* label;
  std::vector<uint64_t> values;  // avx2_kernel_width of them
};

// Odd moduli in [2^bits, 2^bits + 2^(bits-4)) without a factor below 2^16.
// A residue reaches 0 only when the modulus divides n!, n <= 10^5 < 2^17;
// with k factors in [2^16, 2^17) it would lie in [2^16k, 2^17k), which for no
// k meets [2^40, 2^41) or [2^61, 2^62). So no lane sits at 0, and primality
// does not change the figures.
moduli draw_moduli(const char* label, int bits, uint64_t seed) {
  std::mt19937_64 random(seed);
  moduli result{label, {}};
  while (result.values.size() < avx2_kernel_width) {
    const uint64_t value = ((uint64_t{1} << bits) + (random() >> (64 - (bits - 4)))) | 1;
    bool rough = true;
    for (uint64_t d = 3; d < (1u << 16) && rough; d += 2) rough = value % d != 0;
    if (rough) result.values.push_back(value);
  }
  return result;
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

uint64_t sink;

// Best of several timed runs, in lane-steps per second.
double kernel_rate(const moduli& set, uint32_t n_max, avx2_kernel_plan plan, int calls, int runs) {
  const double lane_steps = double(avx2_kernel_width) * (n_max - 2) * calls;
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    auto begin = std::chrono::steady_clock::now();
    for (int call = 0; call < calls; ++call) {
      uint64_t hits = 0;
      factorial_kernel_avx2_planned(2, n_max, set.values.data(), avx2_kernel_width, &hits, plan);
      sink += hits;
    }
    best = std::max(best, lane_steps / seconds_since(begin));
  }
  return best;
}

struct all_core_figures {
  double by_wall_time;       // all lane-steps over the wall time of the whole run
  double sum_of_own_rates;   // each thread's lane-steps over its own time
};

// Every thread runs the same work at once.
all_core_figures all_core_rate(const moduli& set, uint32_t n_max, avx2_kernel_plan plan, unsigned threads,
                               int calls) {
  std::vector<std::thread> pool;
  std::vector<double> own_rates(threads);
  const double lane_steps = double(avx2_kernel_width) * (n_max - 2) * calls;
  auto begin = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      auto own_begin = std::chrono::steady_clock::now();
      uint64_t local = 0;
      for (int call = 0; call < calls; ++call) {
        uint64_t hits = 0;
        factorial_kernel_avx2_planned(2, n_max, set.values.data(), avx2_kernel_width, &hits, plan);
        local += hits;
      }
      own_rates[t] = lane_steps / seconds_since(own_begin);
      if (local == 1) std::printf(" ");
    });
  for (auto& thread : pool) thread.join();
  all_core_figures figures{lane_steps * threads / seconds_since(begin), 0};
  for (double rate : own_rates) figures.sum_of_own_rates += rate;
  return figures;
}

std::string own_directory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  path[length] = 0;
  char* slash = std::strrchr(path, '/');
  if (slash) *slash = 0;
  return path;
}

struct probe_figures {
  double best_below_2_50 = 0;  // Mls/s
  double best_below_2_62 = 0;
};

// Builds the probe into this program's directory, runs its AVX2 variants on
// one core and its best ones on all cores, echoes its lines and keeps the
// best single-core figure of each range.
bool run_probe(uint32_t n_max, int runs, probe_figures& figures) {
  const std::string source = CORVANE_SOURCE_DIR "/../shared/limitprobe/limitprobe.cpp";
  const std::string binary = own_directory() + "/limitprobe";
  const std::string build = "g++ -O3 -march=native -std=c++17 -pthread -o '" + binary + "' '" + source + "'";
  if (std::system(build.c_str()) != 0) {
    std::printf("probe: build failed: %s\n", build.c_str());
    return false;
  }
  const std::string run = "'" + binary + "' --no-verify --no-ports --only fma53,avx2-int --reps " +
                          std::to_string(runs) + " --n " + std::to_string(n_max);
  FILE* output = popen(run.c_str(), "r");
  if (!output) return false;
  char line[512];
  while (std::fgets(line, sizeof line, output)) {
    std::fputs(line, stdout);
    const bool low = std::strncmp(line, "p<2^50", 6) == 0, high = std::strncmp(line, "p<2^62", 6) == 0;
    if (!low && !high) continue;
    // The last two figures of a variant line are its best and median Mls/s.
    std::vector<double> numbers;
    for (char* token = std::strtok(line + 6, " \t\n"); token; token = std::strtok(nullptr, " \t\n")) {
      char* tail;
      double value = std::strtod(token, &tail);
      if (tail != token && *tail == 0) numbers.push_back(value);
    }
    if (numbers.size() < 2) continue;
    double& best = low ? figures.best_below_2_50 : figures.best_below_2_62;
    best = std::max(best, numbers[numbers.size() - 2]);
  }
  return pclose(output) == 0 && figures.best_below_2_50 > 0 && figures.best_below_2_62 > 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t n_max = 100000;
  bool probe = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--n") && i + 1 < argc)
      n_max = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    else if (!std::strcmp(argv[i], "--no-probe"))
      probe = false;
  }
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    std::printf("this processor lacks AVX2 or FMA: nothing to measure\n");
    return 0;
  }
  const moduli near_40 = draw_moduli("p near 2^40", 40, 40);
  const moduli near_61 = draw_moduli("p near 2^61", 61, 61);
  const int calls = 8, runs = 25;  // the probe gets as many repetitions
  std::printf("One core, %u lanes, n = 3 .. %u, best of %d runs of %d calls (G lane-steps/s):\n",
              avx2_kernel_width, n_max, runs, calls);

  struct row {
    const moduli* set;
    const char* path;
    avx2_kernel_plan plan;
    double rate;
  } rows[] = {
      {&near_40, "fma, two steps fused", {avx2_arith_fma, true}, 0},
      {&near_40, "fma, single steps", {avx2_arith_fma, false}, 0},
      {&near_40, "integer, two steps fused", {avx2_arith_integer, true}, 0},
      {&near_40, "integer, single steps", {avx2_arith_integer, false}, 0},
      {&near_61, "integer, two steps fused", {avx2_arith_integer, true}, 0},
      {&near_61, "integer, single steps", {avx2_arith_integer, false}, 0},
  };
  for (row& r : rows) {
    r.rate = kernel_rate(*r.set, n_max, r.plan, calls, runs);
    std::printf("  %-12s %-26s %7.3f\n", r.set->label, r.path, r.rate / 1e9);
  }
  double ours_low = rows[0].rate, ours_high = rows[4].rate;

  if (probe) {
    std::printf("\nlimitprobe, same run:\n");
    std::fflush(stdout);
    probe_figures figures;
    if (run_probe(n_max, runs, figures)) {
      // The machine may be shared: measure ours again after the probe and
      // keep the better figure, as the probe keeps its best run.
      const double again_low = kernel_rate(*rows[0].set, n_max, rows[0].plan, calls, runs);
      const double again_high = kernel_rate(*rows[4].set, n_max, rows[4].plan, calls, runs);
      std::printf("\nours again after the probe: fma fused %.3f, integer fused %.3f G lane-steps/s\n",
                  again_low / 1e9, again_high / 1e9);
      ours_low = std::max(ours_low, again_low);
      ours_high = std::max(ours_high, again_high);
      std::printf("probe best: p < 2^50 %.1f Mls/s, p < 2^62 %.1f Mls/s\n", figures.best_below_2_50,
                  figures.best_below_2_62);
      std::printf("ours / probe best, p < 2^50 range (fma fused, p near 2^40): %.1f%% (target 80%%)\n",
                  100 * ours_low / 1e6 / figures.best_below_2_50);
      std::printf("ours / probe best, p < 2^62 range (integer fused, p near 2^61): %.1f%% (target 80%%)\n",
                  100 * ours_high / 1e6 / figures.best_below_2_62);
    } else {
      std::printf("probe: no figures\n");
    }
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("\nAll %u cores at once, by wall time (G lane-steps/s):\n", cores);
  for (const row* r : {&rows[0], &rows[4]}) {
    const double one = kernel_rate(*r->set, n_max, r->plan, calls, 3);
    const all_core_figures all = all_core_rate(*r->set, n_max, r->plan, cores, calls * 16);
    std::printf("  %-12s %-26s one core %.3f; all cores %.3f by wall time = %.2f x one core (target %.2f),"
                " %.3f as the sum of the threads' own rates\n",
                r->set->label, r->path, one / 1e9, all.by_wall_time / 1e9, all.by_wall_time / one, 0.9 * cores,
                all.sum_of_own_rates / 1e9);
  }
  return sink == 1 ? 1 : 0;
}

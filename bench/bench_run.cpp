// Whole-program throughput: runs the real sieve on one fixed job with 1, 2,
// 4, 8 and all cores and prints p per second and the speed-up over 1 thread
// for each code path, then sets the one-core figures against the kernel
// alone on a slice of the same p range, so that what sieving, the bit loop
// and batching cost shows as a ratio.
//
//   bench_run [--nmax N] [--pmin P] [--span S] [--cores C] [--probe 0|1] [--path "ARGS"]...
//   bench_run --prime-source [--cores C]
//   bench_run --long-walks [--cores C]
//   The second form runs the --avx2 path on n <= 100 and n <= 10^4 from
//   10^12, 10^15, 10^18 and 2^61, on one thread and on C, for the prime
//   source: all threads against threads x one thread, one thread against
//   the kernel alone.
//   --span applies to the --path entries after it. Without --path: the
//   default path, --avx2 and (where the processor has them) --avx512 and
//   --ifma, each over 2*10^8, when the processor has AVX2 (the default
//   should then be the same as the fastest of them, within 5%; --ifma is
//   also set against --avx512), else the default path alone
//   over 10^7. A run with t threads covers t times the span, so
//   that every run lasts about as long and the start and the ragged end weigh
//   the same in all of them. --cores sets the thread count of the last run
//   (default: every core), for a machine that others share. Unless --probe 0,
//   the last runs' lane-steps per second are set against the machine's limit
//   probe on as many threads, run afterwards (the IFMA path against 4zf and
//   6zf).
//   The third form runs the walks users run, factorial 3 <= n <= 10^6 from
//   10^12 and from 2^61, primorial 3 <= n <= 10^7 from 10^12 and factorial
//   3 <= n <= 10^4 from 10^12, on the default path and, where that is IFMA,
//   on --avx512 beside it: on one thread (the better of two runs, the jobs
//   in turn, the paths alternating) and the first three on C, in lane-steps
//   per second against the limit probe at --n 1000000 run right after them,
//   its chains of the default form's instructions (5f and 4f for AVX2, 4zf
//   for AVX-512; for IFMA 4zf, the targets, and 6zf): its best two-step
//   chain on one core, its all-core rate on C threads; and default /
//   --avx512 walk by walk. Rates there are by the sieve time the program
//   reports. Each job is also run walking only to n = 4: its sieve time is
//   the prime source's start and the work around the walk, and the walk's
//   own rate is the default path's with that time taken out.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <primesieve.hpp>

#include "search/kernels/cpu_features.h"
#include "search/kernels/kernel_avx2.h"
#include "search/kernels/kernel_avx512.h"
#include "search/kernels/kernel_avx512_ifma.h"
#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernel_sse2.h"
#include "search/kernels/kernels.h"
#include "support/limit_probe.h"
#include "support/port_model.h"

namespace {

struct path_job {
  std::string arguments;
  uint64_t span;
};

struct path_figures {
  double one_core = 0, all_cores = 0;
  unsigned all_cores_threads = 1;
  double all_cores_lane_steps = 0;  // per second: candidates tested times the multipliers 3 .. nmax
};

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double run_seconds(const std::string& directory, const std::string& arguments) {
  std::string command = "cd '" + directory + "' && rm -f cvcheckpoint.txt cvfactors.txt && '" CORVANE_BIN "' " +
                        arguments + " >/dev/null 2>run.err";
  auto begin = std::chrono::steady_clock::now();
  int status = std::system(command.c_str());
  double seconds = seconds_since(begin);
  if (status != 0) {
    std::fprintf(stderr, "run failed (status %d): %s\n", status, command.c_str());
    return -1;
  }
  return seconds;
}

// The odd primes of [low, high), from the library the program uses: the
// kernel-only figures take the same candidates as the program.
std::vector<uint64_t> library_primes(uint64_t low, uint64_t high) {
  std::vector<uint64_t> primes;
  primesieve::iterator it(low | 1, high);
  for (uint64_t p = it.next_prime(); p < high; p = it.next_prime()) primes.push_back(p);
  return primes;
}

uint64_t sink;

// The wide kernels this processor runs.
struct processor_forms {
  bool avx2 = false, avx512 = false, ifma = false;
};

// The form of a wide kernel.
wide form_of_kernel(factorial_screen_fn kernel) {
  return kernel == factorial_kernel_avx512_ifma ? wide::ifma
         : kernel == factorial_kernel_avx512    ? wide::avx512
                                                : wide::avx2;
}

// p per second of a wide kernel alone over the library's primes of the
// slice from low: the slice divided by the best time of a few passes in
// batches of its width.
double wide_kernel_only_rate(uint32_t nmax, uint64_t low, uint64_t slice, factorial_screen_fn kernel) {
  const std::vector<uint64_t> primes = library_primes(low, low + slice);
  const uint32_t width = form_width(form_of_kernel(kernel));
  double best = 1e30;
  for (int pass = 0; pass < 3; pass++) {
    auto begin = std::chrono::steady_clock::now();
    for (size_t first = 0; first < primes.size(); first += width) {
      uint32_t count = uint32_t(std::min<size_t>(width, primes.size() - first));
      uint64_t hits[max_hit_words] = {};
      kernel(2, nmax, primes.data() + first, count, hits);
      sink += hits[0];
    }
    best = std::min(best, seconds_since(begin));
  }
  return double(slice) / best;
}

// The same for the SSE2 kernel in fours, the default path on this machine.
double sse2_kernel_only_rate(uint32_t nmax, uint64_t low, uint64_t slice) {
  const std::vector<uint64_t> primes = library_primes(low, low + slice);
  alignas(16) uint64_t batch[4];
  alignas(16) const uint64_t residues[4] = {2, 2, 2, 2};
  double best = 1e30;
  for (int pass = 0; pass < 2; pass++) {
    auto begin = std::chrono::steady_clock::now();
    for (size_t first = 0; first < primes.size(); first += 4) {
      for (size_t i = 0; i < 4; i++) batch[i] = primes[std::min(first + i, primes.size() - 1)];
      sink += factorial_kernel_sse2(2, nmax, residues, batch);
    }
    best = std::min(best, seconds_since(begin));
  }
  return double(slice) / best;
}

const char* path_name(const std::string& arguments) { return arguments.empty() ? "default" : arguments.c_str(); }

// The paths measured without --path: the default, --avx2, --avx512 and
// --ifma next to it where the processor has them, all over the same span,
// for the default takes the fastest of them there by itself.
std::vector<path_job> default_and_wide_paths(const processor_forms& forms, uint64_t span) {
  if (!forms.avx2) return {{"", span ? span : 10000000ull}};
  std::vector<path_job> paths = {{"", span ? span : 200000000ull}, {"--avx2", span ? span : 200000000ull}};
  if (forms.avx512) paths.push_back({"--avx512", span ? span : 200000000ull});
  if (forms.ifma) paths.push_back({"--ifma", span ? span : 200000000ull});
  return paths;
}

// The wide kernel that a path's runs use: the one its option forces, else
// for the default path the fastest the processor has; null for a four-lane
// form.
factorial_screen_fn wide_kernel_of(const std::string& arguments, const processor_forms& forms) {
  if (arguments.find("--ifma") != std::string::npos) return factorial_kernel_avx512_ifma;
  if (arguments.find("--avx512") != std::string::npos) return factorial_kernel_avx512;
  if (arguments.find("--avx2") != std::string::npos) return factorial_kernel_avx2;
  if (!forms.avx2 || arguments.find("--sse2") != std::string::npos ||
      arguments.find("--no-sse2") != std::string::npos)
    return nullptr;
  return forms.ifma ? factorial_kernel_avx512_ifma : forms.avx512 ? factorial_kernel_avx512 : factorial_kernel_avx2;
}

// The form the default path takes here.
wide default_form(const processor_forms& forms) {
  return forms.ifma ? wide::ifma : forms.avx512 ? wide::avx512 : wide::avx2;
}

// The probe's chains a form's figures are set against: its own, and for
// IFMA first 4zf, the chain of every p, which its targets take.
std::vector<wide> reference_chains(wide form) {
  if (form == wide::ifma) return {wide::avx512, wide::ifma};
  return {form};
}

// Lane-steps per second of a run that took seconds: the candidates it
// counted ("count=" on its error stream, in run.err) times the multipliers
// 3 .. nmax of each. 0 when the count cannot be read.
double lane_steps_per_second(const std::string& directory, uint64_t nmax, double seconds) {
  FILE* err = std::fopen((directory + "/run.err").c_str(), "r");
  if (!err) return 0;
  char line[256];
  uint64_t count = 0;
  while (std::fgets(line, sizeof line, err))
    if (std::sscanf(line, "count=%" SCNu64, &count) == 1) break;
  std::fclose(err);
  return double(count) * double(nmax - 2) / seconds;
}

// The sieve time of the run whose error stream is in run.err, from its
// "Elapsed time: ... (I init + S sieve)" line: the time the candidates took,
// without the start-up and the tables before them. 0 when it cannot be read.
double sieve_seconds(const std::string& directory) {
  FILE* err = std::fopen((directory + "/run.err").c_str(), "r");
  if (!err) return 0;
  char line[256];
  double init = 0, sieve = 0;
  while (std::fgets(line, sizeof line, err))
    if (const char* open = std::strstr(line, "Elapsed time:"))
      if (const char* paren = std::strchr(open, '(')) {
        if (std::sscanf(paren, "(%lf init + %lf sieve)", &init, &sieve) == 2) break;
        sieve = 0;
      }
  std::fclose(err);
  return sieve;
}

// The all-core runs of the wide paths in lane-steps, each against the limit
// probe's all-core rate for the same range of p, measured now, of the chains
// of its own instructions (5f or 4f for AVX2, 4zf for AVX-512; 4zf, the
// target, and 6zf for IFMA).
void print_against_probe(const std::vector<path_job>& paths, const std::vector<path_figures>& figures,
                         uint64_t nmax, uint64_t pmin, const processor_forms& forms) {
  const int range = pmin < (uint64_t{1} << 50) ? 0 : 1;
  const unsigned threads = figures.empty() ? 1 : figures.back().all_cores_threads;
  limit_probe_figures probe[wide_form_count];
  bool probed[wide_form_count] = {};
  for (wide form : {wide::avx2, wide::avx512, wide::ifma}) {
    if ((form == wide::avx512 && !forms.avx512) || (form == wide::ifma && !forms.ifma)) continue;
    std::printf("\nlimitprobe --only %s, same run:\n", probe_chains(form));
    std::fflush(stdout);
    probed[int(form)] = run_limit_probe(unsigned(nmax), 5, threads, probe_chains(form), probe[int(form)]) &&
                        probe[int(form)].all_cores[range] > 0;
    if (!probed[int(form)]) std::printf("probe: no figures\n");
  }
  for (size_t k = 0; k < paths.size(); k++) {
    const factorial_screen_fn kernel = wide_kernel_of(paths[k].arguments, forms);
    if (!kernel || figures[k].all_cores_lane_steps <= 0) continue;
    const wide form = form_of_kernel(kernel);
    for (wide chains : reference_chains(form)) {
      if (!probed[int(chains)]) continue;
      const double all_cores = probe[int(chains)].all_cores[range];
      std::printf("path %-10s %2u threads: %.2f G lane-steps/s = %.2f of the probe's all-core %s %.2f (p %s 2^50%s)\n",
                  path_name(paths[k].arguments), figures[k].all_cores_threads, figures[k].all_cores_lane_steps / 1e9,
                  figures[k].all_cores_lane_steps / 1e6 / all_cores, probe_chains(chains), all_cores / 1e3,
                  range == 0 ? "<" : ">=", chains != wide::ifma ? "; target 0.90" : "");
    }
  }
}

void print_default_against(const char* forced, const path_figures* default_path, const path_figures* forced_path) {
  if (!default_path || !forced_path) return;
  std::printf("default path against %s: %.3f on one core, %.3f on %u threads (target 0.95 .. 1.05)\n", forced,
              default_path->one_core / forced_path->one_core, default_path->all_cores / forced_path->all_cores,
              forced_path->all_cores_threads);
}

// The figures of the path whose arguments are these, or null.
const path_figures* figures_of_path(const std::vector<path_job>& paths, const std::vector<path_figures>& figures,
                                    const char* arguments) {
  for (size_t k = 0; k < paths.size(); k++)
    if (paths[k].arguments == arguments) return &figures[k];
  return nullptr;
}

// ---- the prime source under the whole program ----

// Numbers a thread covers at each p: enough for several of the workers'
// ranges, whose width grows with the cost of the generator's restart (its
// sieving primes up to sqrt(p)), and for the first restart to weigh little.
uint64_t source_span_per_thread(uint32_t nmax, uint64_t pmin) {
  const bool small_n = nmax <= 100;
  if (pmin < 1000000000000000ull) return small_n ? 20000000000ull : 300000000ull;
  if (pmin < 1000000000000000000ull) return small_n ? 40000000000ull : 300000000ull;
  return small_n ? 100000000000ull : 400000000ull;
}

// The --avx2 path on n <= 100 (the source's speed shows) and n <= 10^4,
// from 10^12, 10^15, 10^18 and 2^61, on one thread and on `cores`: all
// threads against threads x one thread, and one thread against the kernel
// alone on a slice of the same range.
int prime_source_runs(const std::string& directory, unsigned cores) {
  const uint64_t starts[] = {1000000000000ull, 1000000000000000ull, 1000000000000000000ull, uint64_t{1} << 61};
  std::printf("the prime source under the whole program, --avx2, factorial n from 3 (%u cores)\n", cores);
  for (uint32_t nmax : {100u, 10000u}) {
    for (uint64_t pmin : starts) {
      const uint64_t span = source_span_per_thread(nmax, pmin);
      double one = 0;
      for (unsigned threads : {1u, cores}) {
        const uint64_t run_span = span * threads;
        const std::string arguments = "-x -n 3 -N " + std::to_string(nmax) + " -p " + std::to_string(pmin) + " -P " +
                                      std::to_string(pmin + run_span) + " -t " + std::to_string(threads) +
                                      " -c 0 -r 3600 --avx2";
        const double seconds = run_seconds(directory, arguments);
        if (seconds <= 0) return 1;
        const double rate = double(run_span) / seconds;
        if (threads == 1) one = rate;
        std::printf("n <= %-5u p from %-19" PRIu64 " threads %2u: %8.2f s, %12.0f p/sec", nmax, pmin, threads,
                    seconds, rate);
        if (threads > 1)
          std::printf(", %.2f x one thread = %.3f of linear%s", rate / one, rate / one / threads,
                      nmax <= 100 ? " (target 0.8)" : "");
        std::printf("\n");
        std::fflush(stdout);
        if (threads == cores) break;
      }
      if (nmax > 100) {
        const uint64_t slice = 20000000;
        const double kernel = wide_kernel_only_rate(nmax, pmin, slice, factorial_kernel_avx2);
        std::printf("n <= %-5u p from %-19" PRIu64 " kernel only: %12.0f p/sec; one thread = %.3f of it (target 0.9)\n",
                    nmax, pmin, kernel, one / kernel);
      }
    }
  }
  return 0;
}

// ---- the walks users run, under the whole program ----

int long_walk_runs(const std::string& directory, unsigned cores, const processor_forms& forms) {
  struct long_job {
    const char* label;
    const char* mode;
    uint32_t nmax;
    uint64_t pmin, span_per_thread;
    int probe_range;
    bool all_cores;         // run on every core too
    double avx512_target;   // one thread against the probe's 4zf
  } jobs[] = {
      {"factorial 3..10^6 from 10^12", "-x", 1000000, 1000000000000ull, 1500000, 0, true, 0.9},
      {"primorial 3..10^7 from 10^12", "-y", 10000000, 1000000000000ull, 2000000, 0, true, 0.9},
      {"factorial 3..10^6 from 2^61", "-x", 1000000, uint64_t{1} << 61, 3000000, 1, true, 0.9},  // past the source's start
      {"factorial 3..10^4 from 10^12", "-x", 10000, 1000000000000ull, 200000000, 0, false, 1.25},  // groups of 3, 4
  };
  constexpr size_t job_count = sizeof jobs / sizeof jobs[0];
  // The default path, and where it is IFMA the form without it beside it:
  // the A/B of the two AVX-512 forms.
  struct walk_path {
    const char* arguments;
    const char* name;
    wide form;
  };
  std::vector<walk_path> walk_paths = {{"", "default", default_form(forms)}};
  if (forms.ifma) walk_paths.push_back({"--avx512", "--avx512", wide::avx512});
  constexpr size_t most_paths = 2;
  struct job_figures {
    double one = 0, all = 0;  // lane-steps per second
    double one_seconds = 0;   // the sieve time of the better one-thread run
  } figures[job_count][most_paths];
  // The sieve time of each job on one thread walking only to n = 4: the
  // prime source's start and the work around the walk, which weigh most
  // where the source starts dearest (sieving primes to 2^30.5 near 2^61).
  double outside_walk[job_count] = {};
  const auto job_arguments = [](const long_job& job, const walk_path& path, unsigned threads, uint32_t nmax) {
    const uint64_t run_span = job.span_per_thread * threads;
    return std::string(job.mode) + " -n 3 -N " + std::to_string(nmax) + " -p " + std::to_string(job.pmin) +
           " -P " + std::to_string(job.pmin + run_span) + " -t " + std::to_string(threads) + " -c 0 -r 0 -q " +
           path.arguments;
  };
  // One job's run on threads threads, in lane-steps per second; 0 when it failed.
  const auto run_job = [&](const long_job& job, const walk_path& path, unsigned threads, double* sieve_time) {
    uint64_t steps = job.nmax - 2;
    if (job.mode[1] == 'y') steps = library_primes(3, uint64_t{job.nmax} + 1).size();
    if (run_seconds(directory, job_arguments(job, path, threads, job.nmax)) <= 0) return 0.0;
    // By the sieve time; lane_steps_per_second counts nmax - 2 steps a
    // candidate, a primorial candidate takes one per odd prime up to nmax.
    const double seconds = sieve_seconds(directory);
    if (seconds <= 0) return 0.0;
    *sieve_time = seconds;
    const double rate = lane_steps_per_second(directory, job.nmax, seconds) * double(steps) / double(job.nmax - 2);
    std::printf("%-30s %-9s threads %2u: %8.2f s sieving, %8.3f G lane-steps/s\n", job.label, path.name, threads,
                seconds, rate / 1e9);
    std::fflush(stdout);
    return rate;
  };
  std::printf("the walks users run, the whole program, default path (%s here)%s (%u cores)\n",
              form_name(default_form(forms)), walk_paths.size() > 1 ? " and --avx512" : "", cores);
  // One thread: two passes over the jobs in turn, the paths of a job in one
  // order, then in the other; the better of each job's two runs a path.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t j = 0; j < job_count; ++j)
      for (size_t turn = 0; turn < walk_paths.size(); ++turn) {
        const size_t k = pass == 0 ? turn : walk_paths.size() - 1 - turn;
        double seconds = 0;
        const double rate = run_job(jobs[j], walk_paths[k], 1, &seconds);
        if (rate <= 0) return 1;
        if (rate > figures[j][k].one) figures[j][k].one = rate, figures[j][k].one_seconds = seconds;
      }
  // Below 0.01 s the program prints a sieve time of 0, which is what it is here.
  for (size_t j = 0; j < job_count; ++j) {
    if (run_seconds(directory, job_arguments(jobs[j], walk_paths[0], 1, 4)) <= 0) return 1;
    outside_walk[j] = sieve_seconds(directory);
  }
  if (cores > 1)
    for (size_t j = 0; j < job_count; ++j) {
      if (!jobs[j].all_cores) continue;
      for (size_t k = 0; k < walk_paths.size(); ++k) {
        double seconds = 0;
        figures[j][k].all = run_job(jobs[j], walk_paths[k], cores, &seconds);
        if (figures[j][k].all <= 0) return 1;
        std::printf("%-30s %-9s %.2f x one thread (target %.2f = 0.9 x %u)\n", "", walk_paths[k].name,
                    figures[j][k].all / figures[j][k].one, 0.9 * cores, cores);
      }
    }
  // Against the probe's chains of the instructions of each path's form (for
  // IFMA 4zf, the chain of every p, which the targets take, and 6zf), and
  // the port limit of each walk's own group sizes on that form, at the core
  // clock the probe measured.
  limit_probe_figures probe[wide_form_count];
  bool probed[wide_form_count] = {};
  std::vector<wide> chains_run;
  for (const walk_path& path : walk_paths)
    for (wide chains : reference_chains(path.form))
      if (std::find(chains_run.begin(), chains_run.end(), chains) == chains_run.end()) chains_run.push_back(chains);
  for (wide chains : chains_run) {
    std::printf("\nlimitprobe --n 1000000 --only %s, same run:\n", probe_chains(chains));
    std::fflush(stdout);
    probed[int(chains)] = run_limit_probe(1000000, 5, cores, probe_chains(chains), probe[int(chains)]);
    if (!probed[int(chains)]) std::printf("probe: no figures\n");
  }
  const limit_probe_figures& first = probe[int(chains_run.front())];
  if (!probed[int(chains_run.front())]) return 0;
  std::printf("\none thread: the better of two runs against the probe's best two-step chain (%s%s)\n",
              probe_chains(chains_run.front()),
              walk_paths.front().form == wide::ifma ? "; the IFMA path also against 6zf" : "");
  for (size_t j = 0; j < job_count; ++j) {
    const int range = jobs[j].probe_range;
    std::vector<uint32_t> multipliers;
    if (jobs[j].mode[1] == 'y') {
      for (uint64_t q : library_primes(3, uint64_t{jobs[j].nmax} + 1)) multipliers.push_back(uint32_t(q));
    } else {
      for (uint32_t n = 3; n <= jobs[j].nmax; ++n) multipliers.push_back(n);
    }
    const uint64_t largest = jobs[j].pmin + jobs[j].span_per_thread * cores;
    for (size_t k = 0; k < walk_paths.size(); ++k) {
      const wide form = walk_paths[k].form;
      const std::vector<wide> references = reference_chains(form);
      const limit_probe_figures& target_chain = probe[int(references.front())];
      const job_figures& f = figures[j][k];
      if (target_chain.best_two_step[range] <= 0) continue;
      const double port_cycles =
          port_cycles_per_lane_step(form, multipliers, jobs[j].pmin, largest, jobs[j].pmin >= avx2_fma_bound);
      std::printf("%-30s %-9s one thread %.2f x the probe's best two-step chain", jobs[j].label, walk_paths[k].name,
                  f.one / 1e6 / target_chain.best_two_step[range]);
      if (form != wide::avx2) std::printf(" (target %.2f)", jobs[j].avx512_target);
      if (form == wide::ifma && probe[int(wide::ifma)].best_two_step[range] > 0)
        std::printf(", %.2f x 6zf", f.one / 1e6 / probe[int(wide::ifma)].best_two_step[range]);
      if (first.core_ghz > 0)
        std::printf(", port %.2f (%s)", f.one / (first.core_ghz * 1e9 / port_cycles), form_name(form));
      if (target_chain.all_cores[range] > 0 && f.all > 0)
        std::printf(", %u threads %.2f x its all-core rate (target 0.90)", cores,
                    f.all / 1e6 / target_chain.all_cores[range]);
      if (form == wide::ifma && probe[int(wide::ifma)].all_cores[range] > 0 && f.all > 0)
        std::printf(", %.2f x 6zf's", f.all / 1e6 / probe[int(wide::ifma)].all_cores[range]);
      std::printf("\n");
    }
    // The walk's own rate: the default path's better run less the same job
    // walked to n = 4.
    const job_figures& own = figures[j][0];
    const limit_probe_figures& own_target = probe[int(reference_chains(walk_paths[0].form).front())];
    if (own.one_seconds > outside_walk[j] && own_target.best_two_step[range] > 0)
      std::printf("%-30s default   less the same job to n = 4 (%.2f of its %.2f s sieving): %.2f x the probe's"
                  " best two-step chain\n",
                  "", outside_walk[j], own.one_seconds,
                  own.one * own.one_seconds / (own.one_seconds - outside_walk[j]) / 1e6 /
                      own_target.best_two_step[range]);
    if (walk_paths.size() > 1) {
      std::printf("%-30s default / --avx512: %.3f on one thread", "", figures[j][0].one / figures[j][1].one);
      if (figures[j][0].all > 0 && figures[j][1].all > 0)
        std::printf(", %.3f on %u threads", figures[j][0].all / figures[j][1].all, cores);
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t nmax = 10000, pmin = 1000000000000ull, span = 0;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<path_job> paths;
  bool prime_source = false, long_walks = false;
  bool probe = true;
  for (int i = 1; i < argc; i += 2) {
    if (!std::strcmp(argv[i], "--prime-source") || !std::strcmp(argv[i], "--long-walks")) {
      (argv[i][2] == 'p' ? prime_source : long_walks) = true;
      i--;  // takes no value
      continue;
    }
    if (i + 1 >= argc) break;
    if (!std::strcmp(argv[i], "--nmax")) nmax = std::strtoull(argv[i + 1], nullptr, 0);
    else if (!std::strcmp(argv[i], "--pmin")) pmin = std::strtoull(argv[i + 1], nullptr, 0);
    else if (!std::strcmp(argv[i], "--span")) span = std::strtoull(argv[i + 1], nullptr, 0);
    else if (!std::strcmp(argv[i], "--cores")) cores = std::max(1u, unsigned(std::strtoul(argv[i + 1], nullptr, 0)));
    else if (!std::strcmp(argv[i], "--path")) paths.push_back({argv[i + 1], span ? span : 100000000ull});
    else if (!std::strcmp(argv[i], "--probe")) probe = std::strtoul(argv[i + 1], nullptr, 0) != 0;
  }
  processor_forms forms;
  forms.avx2 = cpu_has_avx2_fma() != 0;
  forms.avx512 = forms.avx2 && cpu_has_avx512() != 0;
  forms.ifma = forms.avx512 && cpu_has_avx512_ifma() != 0;
  if (paths.empty()) paths = default_and_wide_paths(forms, span);

  char pattern[] = "/tmp/corvane-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string directory = pattern;
  std::vector<unsigned> thread_counts;
  for (unsigned threads : {1u, 2u, 4u, 8u})
    if (threads < cores) thread_counts.push_back(threads);
  thread_counts.push_back(cores > 32 ? 32 : cores);

  if (!prime_source && !long_walks)
    std::printf("job: factorial 3 <= n <= %" PRIu64 ", p from %" PRIu64 " (%u cores)\n", nmax, pmin, cores);
  // Others' work on the machine lowers the all-core figures: say how much there was.
  if (FILE* load = std::fopen("/proc/loadavg", "r")) {
    char line[100] = "";
    if (std::fgets(line, sizeof line, load)) std::printf("load average before the runs: %s", line);
    std::fclose(load);
  }
  if (prime_source || long_walks) {
    int status = prime_source ? prime_source_runs(directory, cores) : long_walk_runs(directory, cores, forms);
    std::string cleanup = "rm -rf '" + directory + "'";
    return std::system(cleanup.c_str()) != 0 ? 1 : status;
  }
  std::vector<path_figures> figures(paths.size());
  for (size_t k = 0; k < paths.size(); k++) {
    const path_job& path = paths[k];
    for (unsigned threads : thread_counts) {
      const uint64_t run_span = path.span * threads;
      std::string arguments = "-x -n 3 -N " + std::to_string(nmax) + " -p " + std::to_string(pmin) + " -P " +
                              std::to_string(pmin + run_span) + " -t " + std::to_string(threads) +
                              " -c 0 -r 3600 " + path.arguments;
      double seconds = run_seconds(directory, arguments);
      if (seconds <= 0) return 1;
      double rate = static_cast<double>(run_span) / seconds;
      if (threads == 1) figures[k].one_core = rate;
      if (threads == thread_counts.back()) {
        figures[k].all_cores = rate, figures[k].all_cores_threads = threads;
        figures[k].all_cores_lane_steps = lane_steps_per_second(directory, nmax, seconds);
      }
      std::printf("path %-10s span %-11" PRIu64 " threads %2u: %8.2f s, %12.0f p/sec, speed-up %5.2f"
                  " (%.2f of linear)\n",
                  path_name(path.arguments), run_span, threads, seconds, rate, rate / figures[k].one_core,
                  rate / figures[k].one_core / threads);
      std::fflush(stdout);
    }
  }
  std::string cleanup = "rm -rf '" + directory + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;

  // Kernel alone, one core, on the first slice of the same range.
  const double sse2_kernel = sse2_kernel_only_rate(uint32_t(nmax), pmin, 2000000);
  double wide_kernel[wide_form_count] = {};
  if (forms.avx2)
    wide_kernel[int(wide::avx2)] = wide_kernel_only_rate(uint32_t(nmax), pmin, 20000000, factorial_kernel_avx2);
  if (forms.avx512)
    wide_kernel[int(wide::avx512)] = wide_kernel_only_rate(uint32_t(nmax), pmin, 20000000, factorial_kernel_avx512);
  if (forms.ifma)
    wide_kernel[int(wide::ifma)] =
        wide_kernel_only_rate(uint32_t(nmax), pmin, 20000000, factorial_kernel_avx512_ifma);
  std::printf("\nkernel only, one core: SSE2 form %12.0f p/sec", sse2_kernel);
  if (forms.avx2) std::printf(", AVX2 form %12.0f p/sec", wide_kernel[int(wide::avx2)]);
  if (forms.avx512) std::printf(", AVX-512 form %12.0f p/sec", wide_kernel[int(wide::avx512)]);
  if (forms.ifma) std::printf(", AVX-512 IFMA form %12.0f p/sec", wide_kernel[int(wide::ifma)]);
  std::printf("\n");
  const char* fastest_option = forms.ifma ? "--ifma" : forms.avx512 ? "--avx512" : "--avx2";
  for (size_t k = 0; k < paths.size(); k++) {
    const path_figures& f = figures[k];
    const factorial_screen_fn wide_fn = wide_kernel_of(paths[k].arguments, forms);
    const double kernel = !wide_fn ? sse2_kernel : wide_kernel[int(form_of_kernel(wide_fn))];
    if (kernel > 0)
      std::printf("path %-10s one core: %12.0f p/sec = %.3f of its own kernel-only rate%s\n",
                  path_name(paths[k].arguments), f.one_core, f.one_core / kernel, wide_fn ? " (target 0.70)" : "");
    std::printf("path %-10s %2u threads: %12.0f p/sec = %.2f x one core (target %.2f = 0.9 x %u)\n",
                path_name(paths[k].arguments), f.all_cores_threads, f.all_cores, f.all_cores / f.one_core,
                0.9 * f.all_cores_threads, f.all_cores_threads);
  }
  print_default_against(fastest_option, figures_of_path(paths, figures, ""),
                        figures_of_path(paths, figures, fastest_option));
  // IFMA's A/B against the form without it.
  const path_figures* ifma_path = figures_of_path(paths, figures, "--ifma");
  const path_figures* avx512_path = figures_of_path(paths, figures, "--avx512");
  if (ifma_path && avx512_path)
    std::printf("path --ifma against --avx512: %.3f on one core, %.3f on %u threads; kernel only %.3f\n",
                ifma_path->one_core / avx512_path->one_core, ifma_path->all_cores / avx512_path->all_cores,
                avx512_path->all_cores_threads, wide_kernel[int(wide::ifma)] / wide_kernel[int(wide::avx512)]);
  if (probe && forms.avx2) print_against_probe(paths, figures, nmax, pmin, forms);
  return sink == 42 ? 2 : 0;  // keeps the kernels' results alive
}

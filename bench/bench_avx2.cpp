// Lane-steps per second of the wide kernels, AVX2 and (where the processor
// has them) AVX-512 with vpmullq and with IFMA, for each cap on the steps
// fused into one multiplication,
// on one core (the kernel alone) and on all cores (the workers' own bit
// loop and batch hand-off into the search),
// against the machine's measuring stick (../shared/limitprobe) built and run
// in the same process: each form against the probe's chains of its own
// instructions (AVX2: 5f and 4f; AVX-512: 4zf; IFMA: 6zf), and the IFMA
// form also against 4zf, the chain of every p, which its targets are set
// against, and against the vpmullq form measured beside it. Then the walks
// users run: factorial n up to 10^6 and primorial n up to 10^7, against the
// probe at --n 1000000. Beside each ratio: the fraction of the port limit
// of the walk's own group sizes, at the core clock the probe measured.
//
//   bench_avx2 [--n N] [--seconds S] [--threads T] [--no-probe] [--no-large]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <primesieve.hpp>

#include "base/clocks.h"
#include "driver/settings.h"
#include "driver/workers.h"
#include "driver/workers_internal.h"
#include "primes/prime_table.h"
#include "search/batch_test.h"
#include "search/kernels/kernel_avx2.h"
#include "search/kernels/kernel_avx2_internal.h"
#include "search/kernels/kernel_avx512_ifma_internal.h"
#include "search/kernels/kernel_avx512_internal.h"
#include "search/kernels/cpu_features.h"
#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernel_choice_internal.h"
#include "search/search_start.h"
#include "support/limit_probe.h"
#include "support/port_model.h"

namespace {

constexpr uint32_t rough_bound = 1u << 16;  // candidates have no factor below it

// Odd numbers in [2^bits, 2^bits + 2^(bits-4)) without a factor below 2^16.
// A residue reaches 0 only when the modulus divides n!, n <= 10^5 < 2^17;
// with k factors in [2^16, 2^17) it would lie in [2^16k, 2^17k), which for no
// k meets [2^40, 2^41) or [2^61, 2^62). So no lane sits at 0, and primality
// does not change the figures.
bool rough(uint64_t value) {
  for (uint64_t d = 3; d < rough_bound; d += 2)
    if (value % d == 0) return false;
  return true;
}

std::vector<uint64_t> draw_moduli(int bits, uint64_t seed, uint32_t count) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> values;
  while (values.size() < count) {
    const uint64_t value = ((uint64_t{1} << bits) + (random() >> (64 - (bits - 4)))) | 1;
    if (rough(value)) values.push_back(value);
  }
  return values;
}

uint64_t sink;


uint32_t factorial_planned(wide form, uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                           uint64_t* hit_lanes, avx2_kernel_plan plan) {
  switch (form) {
    case wide::ifma: return factorial_kernel_avx512_ifma_planned(start, end, primes, count, hit_lanes, plan);
    case wide::avx512: return factorial_kernel_avx512_planned(start, end, primes, count, hit_lanes, plan);
    case wide::avx2: break;
  }
  return factorial_kernel_avx2_planned(start, end, primes, count, hit_lanes, plan);
}
uint32_t primorial_planned(wide form, const uint32_t* table_position, const uint64_t* primes, uint32_t count,
                           uint32_t end, uint64_t* hit_lanes, avx2_kernel_plan plan) {
  switch (form) {
    case wide::ifma:
      return primorial_kernel_avx512_ifma_planned(table_position, primes, count, end, hit_lanes, plan);
    case wide::avx512: return primorial_kernel_avx512_planned(table_position, primes, count, end, hit_lanes, plan);
    case wide::avx2: break;
  }
  return primorial_kernel_avx2_planned(table_position, primes, count, end, hit_lanes, plan);
}

// The search's own form of each wide form: its default rows.
const kernel_form& search_form_of(wide form) {
  return form == wide::ifma ? avx512_ifma_kernel_form : form == wide::avx512 ? avx512_kernel_form : avx2_kernel_form;
}

// The probe's figures for every form's chains, by form.
struct probe_runs {
  limit_probe_figures figures[wide_form_count];
  bool probed[wide_form_count] = {};

  // The form's one-core ratio against its own chains' best two-step run, or
  // 0 where the probe gave no figure for the range.
  double one_core(wide form, int range, double lane_steps_per_second) const {
    const limit_probe_figures& own = figures[int(form)];
    return probed[int(form)] && own.best_two_step[range] > 0 ? lane_steps_per_second / 1e6 / own.best_two_step[range]
                                                             : 0;
  }
  double all_cores(wide form, int range, double lane_steps_per_second) const {
    const limit_probe_figures& own = figures[int(form)];
    return probed[int(form)] && own.all_cores[range] > 0 ? lane_steps_per_second / 1e6 / own.all_cores[range] : 0;
  }
};

// Runs the probe on the chains of every form present, one form at a time
// (its figures are the best of each run's chains).
void run_probes(const std::vector<wide>& forms, unsigned n_max, int runs, unsigned threads, bool long_walks,
                probe_runs& probes) {
  for (wide form : forms) {
    std::printf("\nlimitprobe %s--only %s, same run:\n", long_walks ? "--n 1000000 " : "", probe_chains(form));
    std::fflush(stdout);
    probes.probed[int(form)] = run_limit_probe(n_max, runs, threads, probe_chains(form), probes.figures[int(form)]);
    if (!probes.probed[int(form)]) std::printf("probe: no figures\n");
  }
}

// A ratio for a table, "-" where there is none.
std::string ratio_text(double ratio) {
  char text[16] = "-";
  if (ratio > 0) std::snprintf(text, sizeof text, "%.2f", ratio);
  return text;
}

// Best of several timed runs of the kernel alone, in lane-steps per second.
double kernel_rate(wide form, const std::vector<uint64_t>& moduli, uint32_t n_max, avx2_kernel_plan plan, int calls,
                   int runs) {
  const uint32_t width = uint32_t(moduli.size());
  const double lane_steps = double(width) * (n_max - 2) * calls;
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    auto begin = std::chrono::steady_clock::now();
    for (int call = 0; call < calls; ++call) {
      uint64_t hits[max_hit_words];
      factorial_planned(form, 2, n_max, moduli.data(), width, hits, plan);
      sink += hits[0];
    }
    best = std::max(best, lane_steps / seconds_since(begin));
  }
  return best;
}

// The group sizes a default walk from n = 3 takes for a batch whose
// smallest modulus is smallest, as "k from n" pieces.
std::string group_sizes(uint64_t smallest, uint32_t n_max, uint32_t cap) {
  std::string text;
  uint32_t previous = 0;
  for (uint64_t n = 3; n <= n_max;) {
    uint64_t next[avx2_max_fused_steps];
    const uint32_t available = uint32_t(std::min<uint64_t>(avx2_max_fused_steps, n_max - n + 1));
    for (uint32_t i = 0; i < available; ++i) next[i] = n + i;
    const uint32_t k = avx2_fused_group_size(next, available, smallest, cap);
    if (k != previous) text += (text.empty() ? "" : ", ") + std::to_string(k) + " from " + std::to_string(n);
    previous = k;
    n += k;
  }
  return text;
}

// Every thread's chunks of sieved candidates: bit t of a chunk stands for
// base + 2t, as the block pool hands them to the workers.
struct thread_chunks {
  uint64_t base;
  std::vector<uint32_t> words;  // chunk_count chunks of chunk_words words
};

// Rough numbers (no factor below 2^16) stay off 0 for n <= 10^5; the long
// walks take primes only, as a run does: a rough composite with a factor
// below n would sit at 0 and flag every later step.
thread_chunks sieve_chunks(uint64_t base, uint32_t chunk_words, uint32_t chunk_count, bool primes_only = false) {
  thread_chunks chunks{base | 1, std::vector<uint32_t>(size_t{chunk_words} * chunk_count, 0)};
  const uint64_t odd_count = uint64_t{32} * chunks.words.size();
  if (primes_only) {
    std::vector<uint64_t> primes;
    primesieve::generate_primes(chunks.base, chunks.base + 2 * odd_count - 1, &primes);
    for (uint64_t p : primes) chunks.words[(p - chunks.base) / 2 / 32] |= 1u << ((p - chunks.base) / 2 % 32);
    return chunks;
  }
  std::vector<bool> composite(odd_count, false);
  for (uint64_t d = 3; d < rough_bound; d += 2) {
    uint64_t first = (chunks.base + d - 1) / d * d;
    if (first % 2 == 0) first += d;
    for (uint64_t m = first; m < chunks.base + 2 * odd_count; m += 2 * d) composite[(m - chunks.base) / 2] = true;
  }
  for (uint64_t t = 0; t < odd_count; ++t)
    if (!composite[t]) chunks.words[t / 32] |= 1u << (t % 32);
  return chunks;
}

// The form and plan the wide kernel of the search uses while a row with a
// forced cap runs; set before the threads start, read-only while they run.
wide forced_wide = wide::avx2;
avx2_kernel_plan forced_plan;
uint32_t forced_factorial_kernel(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                 uint64_t* hit_lanes) {
  return factorial_planned(forced_wide, start, end, primes, count, hit_lanes, forced_plan);
}

struct all_core_figures {
  double by_wall_time = 0;      // every thread's finished work over the one common interval
  double sum_of_own_rates = 0;  // each thread's finished work over its own part of it
  double slowest_thread = 0, fastest_thread = 0;
};

// All threads wait at one start line, are let go at once and sieve their
// chunks through the workers' bit loop (scan_chunk) into the search's
// batch test (search_test_batch), round and round, until the
// interval ends. Only chunks finished within the interval count, so every
// thread is measured over the same time.
all_core_figures all_core_rate(search_state* search, const std::vector<thread_chunks>& chunks,
                               uint32_t chunk_words, uint32_t n_max, double seconds) {
  const unsigned threads = unsigned(chunks.size());
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<uint64_t> counted(threads, 0);
  std::vector<double> last_finish(threads, 0);
  std::chrono::steady_clock::time_point begin;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      worker_batch_state state;
      state.search = search;
      state.thread_index = int(t);
      const thread_chunks& own = chunks[t];
      const uint32_t chunk_count = uint32_t(own.words.size() / chunk_words);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (uint32_t c = 0;; c = (c + 1) % chunk_count) {
        const uint64_t before = state.tally.count;
        scan_chunk(&state, own.words.data() + size_t{c} * chunk_words, chunk_words,
                   own.base + uint64_t{64} * chunk_words * c, search_test_batch);
        if (stop.load(std::memory_order_acquire)) break;
        counted[t] += state.tally.count - before;
        last_finish[t] = seconds_since(begin);
      }
    });
  while (ready.load() < threads) std::this_thread::yield();
  begin = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true, std::memory_order_release);
  const double interval = seconds_since(begin);
  for (auto& thread : pool) thread.join();
  // A candidate's lane-steps: the multipliers 3 .. n_max. Candidates still
  // in a partial batch at a chunk's end are counted with that chunk, a
  // difference of at most one batch per thread.
  const double steps = double(n_max - 2);
  all_core_figures figures;
  figures.slowest_thread = 1e300;
  for (unsigned t = 0; t < threads; ++t) {
    figures.by_wall_time += double(counted[t]) * steps;
    const double own = last_finish[t] > 0 ? double(counted[t]) * steps / last_finish[t] : 0;
    figures.sum_of_own_rates += own;
    figures.slowest_thread = std::min(figures.slowest_thread, own);
    figures.fastest_thread = std::max(figures.fastest_thread, own);
  }
  figures.by_wall_time /= interval;
  return figures;
}

// The first count primes from low, from the library the program uses: for
// the long walks, where a rough number could reach 0.
std::vector<uint64_t> library_primes_from(uint64_t low, uint32_t count) {
  std::vector<uint64_t> primes;
  primesieve::iterator it(low);
  while (primes.size() < count) primes.push_back(it.next_prime());
  return primes;
}

struct long_walk {
  const char* label;
  bool primorial;
  uint32_t n_max;
  int bits;
  avx2_arith arith;
  int probe_range;
  double target;         // AVX2 against the probe's best two-step chain (5f, 4f) at --n 1000000
  double avx512_target;  // AVX-512 against the probe's 4zf
};

// Best of runs timed walks of the kernel alone over 3 .. n_max, in
// lane-steps per second.
double long_walk_rate(wide form, const long_walk& w, const std::vector<uint64_t>& moduli, uint64_t steps, int runs) {
  const uint32_t* table = prime_table_extend(w.n_max);
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    uint64_t hits[max_hit_words] = {};
    const uint32_t width = uint32_t(moduli.size());
    auto begin = std::chrono::steady_clock::now();
    if (w.primorial)
      primorial_planned(form, table, moduli.data(), width, w.n_max, hits, {w.arith, 0});
    else
      factorial_planned(form, 2, w.n_max, moduli.data(), width, hits, {w.arith, 0});
    best = std::max(best, double(width) * double(steps) / seconds_since(begin));
    sink += hits[0];
  }
  return best;
}

struct range_rows {
  const char* label;
  int bits;
  avx2_arith arith;
  int probe_range;
  const char* probe_label;
  wide form;
};

// The wide forms this processor runs: AVX2, AVX-512 and IFMA where it has
// them; the last is the one the program chooses.
std::vector<wide> present_forms() {
  std::vector<wide> forms = {wide::avx2};
  if (cpu_has_avx512()) forms.push_back(wide::avx512);
  if (cpu_has_avx512_ifma()) forms.push_back(wide::ifma);
  return forms;
}

// The walks users run, on one core, against the probe at --n 1000000 run
// right after them (and the walks again after the probe, the forms in the
// other order, keeping the better figure, as the probe keeps its best run),
// on each wide form, the IFMA form also against 4zf and the vpmullq form;
// and factorial n <= 10^6 on all threads through the workers with the form
// the program chooses (and the vpmullq form beside IFMA), against threads x
// its one-core rate and the probe's all-core chains.
void run_long_walks(bool probe, unsigned threads, double seconds) {
  const long_walk walks[] = {
      {"factorial 3..10^6, p near 2^40", false, 1000000, 40, avx2_arith_auto, 0, 1.5, 0.9},
      {"primorial 3..10^7, p near 2^40", true, 10000000, 40, avx2_arith_auto, 0, 1.4, 0.9},
      {"factorial 3..10^6, p near 2^61", false, 1000000, 61, avx2_arith_auto, 1, 1.5, 0.9},
      {"factorial 3..10^4, p near 2^40", false, 10000, 40, avx2_arith_auto, 0, 0, 1.25},  // groups of 3 and 4
  };
  const int runs = 25;  // walks of a few milliseconds: the best of many sees the fewest interruptions
  struct figures_of_walk {
    const long_walk* walk;
    wide form;
    std::vector<uint64_t> moduli;
    uint64_t steps = 0;
    double port_cycles = 0;  // per lane-step
    double one_core = 0;
  };
  const std::vector<wide> forms = present_forms();
  std::vector<figures_of_walk> measured;
  std::printf("\nThe walks users run, one core, the kernel alone, 64 primes from 2^b, best of %d walks\n", runs);
  std::fflush(stdout);
  for (const long_walk& w : walks) {
    const std::vector<uint64_t> widest = library_primes_from(uint64_t{1} << w.bits, max_batch_width);
    std::vector<uint32_t> multipliers;
    if (w.primorial) {
      for (const uint32_t* q = prime_table_extend(w.n_max); *q <= w.n_max; ++q) multipliers.push_back(*q);
    } else {
      for (uint32_t n = 3; n <= w.n_max; ++n) multipliers.push_back(n);
    }
    std::printf("  %s: %zu steps a prime, default group sizes: %s\n", w.label, multipliers.size(),
                w.primorial ? "(by the table primes)" : group_sizes(widest[0], w.n_max, 0).c_str());
    for (wide form : forms) {
      const std::vector<uint64_t> moduli(widest.begin(), widest.begin() + form_width(form));
      figures_of_walk f{&w, form, moduli, multipliers.size()};
      f.port_cycles = port_cycles_per_lane_step(form, multipliers, moduli.front(), moduli.back(), w.bits >= 52);
      f.one_core = long_walk_rate(form, w, f.moduli, f.steps, runs);
      measured.push_back(f);
    }
  }
  probe_runs probes;
  if (probe) {
    run_probes(forms, 1000000, 25, threads, true, probes);
    for (auto f = measured.rbegin(); f != measured.rend(); ++f)
      f->one_core = std::max(f->one_core, long_walk_rate(f->form, *f->walk, f->moduli, f->steps, runs));
  }
  const double core_ghz = probes.figures[0].core_ghz;
  std::printf("\nG lane-steps/s, one core; \"probe\": its best two-step chain of the form's instructions at"
              " --n 1000000\n(%s: %s; %s: %s; %s: %s); \"port\": the fraction of the port limit of the walk's own"
              " group sizes at the\nprobe's core clock (%.3f GHz)\n",
              form_name(wide::avx2), probe_chains(wide::avx2), form_name(wide::avx512), probe_chains(wide::avx512),
              form_name(wide::ifma), probe_chains(wide::ifma), core_ghz);
  std::printf("  %-32s %-7s %9s %8s %8s %6s %13s\n", "walk", "form", "one core", "/probe", "target", "port",
              "limit cyc/ls");
  for (const figures_of_walk& f : measured) {
    const long_walk& w = *f.walk;
    char target[16] = "-", port[16] = "-";
    // The IFMA form's targets are against 4zf: its lines below.
    const double walk_target = f.form == wide::avx512 ? w.avx512_target : f.form == wide::avx2 ? w.target : 0;
    if (walk_target > 0) std::snprintf(target, sizeof target, ">= %.2f", walk_target);
    if (core_ghz > 0) std::snprintf(port, sizeof port, "%.2f", f.one_core / (core_ghz * 1e9 / f.port_cycles));
    std::printf("  %-32s %-7s %9.3f %8s %8s %6s %13.3f\n", w.label, form_name(f.form), f.one_core / 1e9,
                ratio_text(probes.one_core(f.form, w.probe_range, f.one_core)).c_str(), target, port, f.port_cycles);
  }
  // The A/B of the two AVX-512 forms, walk by walk.
  const auto figures_of = [&](const long_walk& w, wide form) -> const figures_of_walk* {
    for (const figures_of_walk& f : measured)
      if (f.walk == &w && f.form == form) return &f;
    return nullptr;
  };
  if (cpu_has_avx512_ifma()) {
    std::printf("\nThe IFMA form against the probe's 4zf (the targets), its 6zf (p < 2^50 only) and the vpmullq"
                " form\n(avx512) of the same walk, one core, the kernel alone; from 2^51 on a batch of the IFMA"
                " form is the\nvpmullq form's, so the walk near 2^61 shows the two alike:\n");
    std::printf("  %-32s %9s %8s %8s %8s %8s\n", "walk", "ifma", "/4zf", "target", "/6zf", "/avx512");
    for (const long_walk& w : walks) {
      const figures_of_walk* ifma = figures_of(w, wide::ifma);
      const figures_of_walk* vpmullq = figures_of(w, wide::avx512);
      if (!ifma || !vpmullq) continue;
      std::printf("  %-32s %9.3f %8s %8.2f %8s %8.3f\n", w.label, ifma->one_core / 1e9,
                  ratio_text(probes.one_core(wide::avx512, w.probe_range, ifma->one_core)).c_str(), w.avx512_target,
                  ratio_text(probes.one_core(wide::ifma, w.probe_range, ifma->one_core)).c_str(),
                  ifma->one_core / vpmullq->one_core);
    }
  }

  // All threads through the workers for factorial n <= 10^6, with the form
  // the program chooses (and the vpmullq form after IFMA): by wall time
  // against threads x that form's one-core kernel rate, and against the
  // probe's own all-core scaling.
  search_state search;
  search.settings.mode = mode_factorial;
  search.settings.nmin = 3, search.settings.nmax = 1000000;
  search.settings.factors = "/dev/null";
  std::fflush(stdout);  // before the search's lines on the error stream
  search_start(&search, 0);
  const wide chosen = forms.back();
  std::vector<wide> all_core_forms = {chosen};
  if (chosen == wide::ifma) all_core_forms.push_back(wide::avx512);
  const uint32_t chunk_words = run_settings{}.chunksize, chunk_count = 48;
  for (wide form : all_core_forms) {
    set_kernel_form(search_form_of(form));
    std::printf("\nfactorial 3..10^6 on %u threads, %s, %.1f s, through the workers' batch hand-off (by wall"
                " time):\n",
                threads, form_name(form), seconds);
    for (const figures_of_walk& f : measured) {
      const long_walk& w = *f.walk;
      if (w.primorial || w.n_max != 1000000 || f.form != form) continue;
      std::vector<thread_chunks> chunks;
      for (unsigned t = 0; t < threads; ++t)
        chunks.push_back(sieve_chunks((uint64_t{1} << w.bits) + uint64_t{t} * 64 * chunk_words * chunk_count,
                                      chunk_words, chunk_count, true));
      const all_core_figures all = all_core_rate(&search, chunks, chunk_words, w.n_max, seconds);
      std::printf("  %-32s %9.3f G = %.2f x one core (target >= %.2f = 0.9 x %u); threads %.3f .. %.3f G\n",
                  w.label, all.by_wall_time / 1e9, all.by_wall_time / f.one_core, 0.9 * threads, threads,
                  all.slowest_thread / 1e9, all.fastest_thread / 1e9);
      // Against the probe's all-core chain of every p (4zf, the target) and
      // of the form's own instructions where they differ.
      std::vector<wide> references = {form == wide::ifma ? wide::avx512 : form};
      if (form == wide::ifma) references.push_back(wide::ifma);
      for (wide chains : references) {
        const limit_probe_figures& own = probes.figures[int(chains)];
        if (!probes.probed[int(chains)] || own.best_two_step[w.probe_range] <= 0 || own.all_cores[w.probe_range] <= 0)
          continue;
        std::printf("  %-32s %.2f x the probe's all-core %s (%.3f G%s), which is %.2f x its one core\n", "",
                    all.by_wall_time / 1e6 / own.all_cores[w.probe_range], probe_chains(chains),
                    own.all_cores[w.probe_range] / 1e3, chains != wide::ifma ? ", target >= 0.90" : "",
                    own.all_cores[w.probe_range] / own.best_two_step[w.probe_range]);
      }
    }
  }
  std::fflush(stdout);
  search_finish(&search);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t n_max = 10000;
  double seconds = 2;
  bool probe = true, large = true;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--n") && i + 1 < argc)
      n_max = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::strtod(argv[++i], nullptr);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::max(1u, unsigned(std::strtoul(argv[++i], nullptr, 0)));
    else if (!std::strcmp(argv[i], "--no-probe"))
      probe = false;
    else if (!std::strcmp(argv[i], "--no-large"))
      large = false;
  }
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    std::printf("this processor lacks AVX2 or FMA: nothing to measure\n");
    return 0;
  }
  if (n_max < 3 || n_max > 100000) {
    std::printf("--n must lie in 3 .. 100000 (the moduli are chosen to stay off 0 up to there)\n");
    return 2;
  }

  // The program's search, as a run sets it up: factorial terms 3 .. n_max,
  // the AVX2 form chosen; the rare factors go nowhere.
  search_state search;
  search.settings.mode = mode_factorial;
  search.settings.nmin = 3, search.settings.nmax = n_max;
  search.settings.kernel_choice = kernel_choice_avx2;
  search.settings.factors = "/dev/null";
  std::fflush(stdout);
  search_start(&search, 0);
  const kernel_form default_form = chosen_kernel_form();
  kernel_form forced_form = default_form;
  forced_form.factorial = forced_factorial_kernel;

  std::vector<range_rows> ranges = {
      {"p near 2^40", 40, avx2_arith_fma, 0, "p < 2^50", wide::avx2},
      {"p near 2^61", 61, avx2_arith_integer, 1, "p < 2^62", wide::avx2},
  };
  // The AVX-512 forms side by side, range by range, so that each A/B pair
  // is measured close together.
  const std::vector<wide> forms = present_forms();
  for (int bits : {40, 61})
    for (wide form : forms)
      if (form != wide::avx2)
        ranges.push_back({bits == 40 ? "p near 2^40" : "p near 2^61", bits, avx2_arith_auto, bits == 40 ? 0 : 1,
                          bits == 40 ? "p < 2^50" : "p < 2^62", form});
  const uint32_t caps[] = {1, 2, 3, 4, 0};
  const int calls = 8, runs = 25;  // the probe gets as many repetitions
  const uint32_t chunk_words = run_settings{}.chunksize, chunk_count = 48;

  struct row {
    const range_rows* range;
    uint32_t cap;
    double one_core = 0;
    all_core_figures all;
  };
  std::vector<row> rows;
  for (const range_rows& range : ranges)
    for (uint32_t cap : caps) rows.push_back({&range, cap, 0, {}});

  std::printf("\nOne core, the kernel alone: a call's lanes (avx2 %u, avx512 %u), n = 3 .. %u, best of %d runs of %d"
              " calls\n",
              avx2_kernel_width, avx512_kernel_width, n_max, runs, calls);
  for (const range_rows& range : ranges) {
    const std::vector<uint64_t> moduli = draw_moduli(range.bits, uint64_t(range.bits), form_width(range.form));
    const uint64_t smallest = *std::min_element(moduli.begin(), moduli.end());
    std::printf("  %s, %s, default group sizes: %s\n", range.label, form_name(range.form),
                group_sizes(smallest, n_max, 0).c_str());
    for (row& r : rows)
      if (r.range == &range) r.one_core = kernel_rate(range.form, moduli, n_max, {range.arith, r.cap}, calls, runs);
  }

  std::printf("\nAll %u threads at once, %.1f s each, through the workers' batch hand-off\n", threads, seconds);
  std::fflush(stdout);
  for (const range_rows& range : ranges) {
    std::vector<thread_chunks> chunks;
    for (unsigned t = 0; t < threads; ++t)
      chunks.push_back(sieve_chunks((uint64_t{1} << range.bits) + uint64_t{t} * 64 * chunk_words * chunk_count,
                                    chunk_words, chunk_count));
    for (row& r : rows) {
      if (r.range != &range) continue;
      // Default: the search's own kernel. The moduli near 2^40 all take the
      // fma path by themselves, those near 2^61 the integer path.
      forced_wide = range.form, forced_plan = {range.arith, r.cap};
      forced_form.width = form_width(range.form);
      set_kernel_form(r.cap != 0 ? forced_form : search_form_of(range.form));
      r.all = all_core_rate(&search, chunks, chunk_words, n_max, seconds);
    }
  }
  set_kernel_form(default_form);

  // Each form against the probe's chains of its own instructions.
  probe_runs probes;
  if (probe) {
    run_probes(forms, n_max, runs, threads, false, probes);
    // The machine may be shared: measure the kernel alone again after the
    // probe and keep the better figure, as the probe keeps its best run.
    for (const range_rows& range : ranges) {
      const std::vector<uint64_t> moduli = draw_moduli(range.bits, uint64_t(range.bits), form_width(range.form));
      for (row& r : rows)
        if (r.range == &range)
          r.one_core =
              std::max(r.one_core, kernel_rate(range.form, moduli, n_max, {range.arith, r.cap}, calls, runs));
    }
  }

  std::printf("\nG lane-steps/s, n = 3 .. %u; \"probe\" is limitprobe's best two-step chain of the form's"
              " instructions on one core\nand its all-core rate by wall time, same range, same run:\n",
              n_max);
  std::printf("  %-12s %-8s %-9s %9s %8s %10s %8s %8s %14s %14s\n", "range", "path", "max k", "one core", "/probe",
              "all cores", "/probe", "x one", "own-rate sum", "slow/fast thr");
  for (const row& r : rows) {
    const int pr = r.range->probe_range;
    const wide form = r.range->form;
    const std::string cap = r.cap == 0 ? "default" : std::to_string(r.cap);
    std::printf("  %-12s %-8s %-9s %9.3f %8s %10.3f %8s %8.2f %14.3f %6.3f/%.3f\n", r.range->label,
                form != wide::avx2 ? form_name(form) : r.range->arith == avx2_arith_fma ? "fma" : "integer",
                cap.c_str(), r.one_core / 1e9, ratio_text(probes.one_core(form, pr, r.one_core)).c_str(),
                r.all.by_wall_time / 1e9, ratio_text(probes.all_cores(form, pr, r.all.by_wall_time)).c_str(),
                r.all.by_wall_time / r.one_core, r.all.sum_of_own_rates / 1e9, r.all.slowest_thread / 1e9,
                r.all.fastest_thread / 1e9);
  }
  for (wide form : forms)
    if (probes.probed[int(form)])
      std::printf("probe %s: best two-step chain %.1f (p < 2^50), %.1f (p < 2^62) Mls/s on one core; all cores %.1f,"
                  " %.1f Mls/s\n",
                  probe_chains(form), probes.figures[int(form)].best_two_step[0],
                  probes.figures[int(form)].best_two_step[1], probes.figures[int(form)].all_cores[0],
                  probes.figures[int(form)].all_cores[1]);
  // The IFMA form's A/B: each of its rows against 4zf, the chain of every
  // p, and against the vpmullq form's row of the same range and cap.
  if (cpu_has_avx512_ifma()) {
    std::printf("the IFMA form against the probe's 4zf and the vpmullq form (avx512), same range and cap; from 2^51"
                " on\na batch of the IFMA form is the vpmullq form's:\n");
    std::printf("  %-12s %-9s %9s %8s %8s %10s %8s %8s\n", "range", "max k", "one core", "/4zf", "/avx512",
                "all cores", "/4zf", "/avx512");
    for (const row& r : rows) {
      if (r.range->form != wide::ifma) continue;
      const row* vpmullq = nullptr;
      for (const row& other : rows)
        if (other.range->form == wide::avx512 && other.range->bits == r.range->bits && other.cap == r.cap)
          vpmullq = &other;
      if (!vpmullq) continue;
      const int pr = r.range->probe_range;
      const std::string cap = r.cap == 0 ? "default" : std::to_string(r.cap);
      std::printf("  %-12s %-9s %9.3f %8s %8.3f %10.3f %8s %8.3f\n", r.range->label, cap.c_str(), r.one_core / 1e9,
                  ratio_text(probes.one_core(wide::avx512, pr, r.one_core)).c_str(), r.one_core / vpmullq->one_core,
                  r.all.by_wall_time / 1e9, ratio_text(probes.all_cores(wide::avx512, pr, r.all.by_wall_time)).c_str(),
                  r.all.by_wall_time / vpmullq->all.by_wall_time);
    }
  }
  std::printf("targets, default rows: avx2 one core >= 1.3 x probe near 2^40, >= 1.0 x near 2^61; all cores >= 0.9 x"
              " probe\n");
  const double core_ghz = probes.figures[0].core_ghz;
  if (probes.probed[0] && core_ghz > 0) {
    std::printf("port-limit fraction of the default rows at the probe's core clock %.3f GHz:", core_ghz);
    for (const range_rows& range : ranges) {
      const std::vector<uint64_t> moduli = draw_moduli(range.bits, uint64_t(range.bits), form_width(range.form));
      std::vector<uint32_t> multipliers;
      for (uint32_t n = 3; n <= n_max; ++n) multipliers.push_back(n);
      const double limit =
          core_ghz * 1e9 /
          port_cycles_per_lane_step(range.form, multipliers, *std::min_element(moduli.begin(), moduli.end()),
                                    *std::max_element(moduli.begin(), moduli.end()),
                                    range.arith == avx2_arith_integer);
      for (const row& r : rows)
        if (r.range == &range && r.cap == 0)
          std::printf("  %s %s %.2f", range.label, form_name(range.form), r.one_core / limit);
    }
    std::printf("\n");
  }
  std::fflush(stdout);  // before the search's closing line on the error stream
  search_finish(&search);
  if (large) run_long_walks(probe, threads, seconds);
  return sink == 1 ? 1 : 0;
}

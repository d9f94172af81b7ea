// Cost of the four-lane residue kernels per lane-step (one modulus times
// one multiplier), for each form, on one core: called directly, and through
// the one interface the search calls (the form's record: a batch of four
// and a hit mask), with the ratio of the two from the same run.
//
//   bench_kernels [--nmax N] [--batches N] [--runs N]  (defaults 100000, 40, 3)
//   bench_kernels --short                               (nmax 10000, 5 batches)
//   bench_kernels --x87 | --sse2                        (one form only)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "primes/prime_table.h"
#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernel_sse2.h"
#include "search/kernels/kernel_x87.h"
#include "search/kernels/kernels.h"

namespace {

struct form {
  const char* name;
  factorial_kernel_fn factorial;
  primorial_kernel_fn primorial;
  const kernel_form* record;
};

const form forms[] = {
    {"x87", factorial_kernel_x87, primorial_kernel_x87, &x87_kernel_form},
    {"sse2", factorial_kernel_sse2, primorial_kernel_sse2, &sse2_kernel_form},
};

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Odd moduli just above base; a kernel's cost does not depend on whether
// they are prime. A batch hits within 10^5 steps with odds near 4 * 2 *
// 10^5 / p, and an early return is counted by the steps actually walked.
void fill_batch(uint64_t* batch, uint64_t base, uint32_t index) {
  for (int lane = 0; lane < 4; ++lane) batch[lane] = base + 2 * (4 * uint64_t{index} + lane) + 1;
}

struct measure {
  uint32_t nmax, batches, table_steps;
  uint64_t base;
  uint32_t checksum = 0;
};

// Lane-steps a batch walks: to its first hit, else the whole range.
double factorial_steps(const measure& m, uint32_t hit) { return 4.0 * ((hit ? hit : m.nmax) - 2); }
double primorial_steps(const measure& m, uint32_t hit) {
  uint32_t walked = 0;
  while (walked < m.table_steps && current_prime_table().primes[walked] != hit) ++walked;
  return 4.0 * (hit ? walked + 1 : m.table_steps);
}

// Seconds for one pass over the batches, through the interface or not;
// steps receives the lane-steps walked.
double pass(const form& f, bool primorial, bool through_interface, measure& m, double* steps) {
  alignas(16) uint64_t batch[4];
  alignas(16) const uint64_t twos[4] = {2, 2, 2, 2};
  const auto direct = [&] {
    return primorial ? f.primorial(current_prime_table().primes, batch, m.nmax) : f.factorial(2, m.nmax, twos, batch);
  };
  *steps = 0;
  double seconds = 0;
  for (uint32_t b = 0; b < m.batches; ++b) {
    fill_batch(batch, m.base, b);
    auto begin = std::chrono::steady_clock::now();
    uint32_t hit;
    if (through_interface) {
      uint64_t lanes = 0;
      if (primorial)
        f.record->primorial(current_prime_table().primes, batch, 4, m.nmax, &lanes);
      else
        f.record->factorial(2, m.nmax, batch, 4, &lanes);
      seconds += seconds_since(begin);
      hit = lanes ? direct() : 0;  // where it stopped, untimed
    } else {
      hit = direct();
      seconds += seconds_since(begin);
    }
    m.checksum += hit;
    *steps += primorial ? primorial_steps(m, hit) : factorial_steps(m, hit);
  }
  return seconds;
}

void report(const char* form_name, const char* kernel, const char* size, const char* way, double lane_steps,
            double seconds) {
  std::printf("%-5s %-9s p ~ %-5s %-9s %12.0f lane-steps %8.3f s %7.3f ns/lane-step %8.1f M lane-steps/s\n",
              form_name, kernel, size, way, lane_steps, seconds, 1e9 * seconds / lane_steps,
              lane_steps / seconds / 1e6);
}

// Best of runs passes each way, the two ways taking turns so that a change
// in the machine's load meets both.
void compare(const form& f, bool primorial, const char* size, measure& m, uint32_t runs) {
  const char* kernel = primorial ? "primorial" : "factorial";
  double best[2] = {1e300, 1e300}, steps[2] = {0, 0};
  for (uint32_t run = 0; run < runs; ++run)
    for (int way = 0; way < 2; ++way) best[way] = std::min(best[way], pass(f, primorial, way == 1, m, &steps[way]));
  report(f.name, kernel, size, "direct", steps[0], best[0]);
  report(f.name, kernel, size, "interface", steps[1], best[1]);
  std::printf("%-5s %-9s p ~ %-5s interface / direct speed %.3f\n", f.name, kernel, size,
              (steps[1] / best[1]) / (steps[0] / best[0]));
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t nmax = 100000, batches = 40, runs = 3;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--short")) {
      nmax = 10000, batches = 5;
    } else if (!strcmp(argv[i], "--nmax") && i + 1 < argc) {
      nmax = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
    } else if (!strcmp(argv[i], "--batches") && i + 1 < argc) {
      batches = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
    } else if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
    } else if (!strcmp(argv[i], "--x87") || !strcmp(argv[i], "--sse2")) {
      only = argv[i] + 2;
    } else {
      std::fprintf(stderr, "usage: %s [--short] [--nmax N] [--batches N] [--runs N] [--x87 | --sse2]\n", argv[0]);
      return 1;
    }
  }
  if (nmax < 3 || nmax > 0x7FFFFFFF || batches == 0 || runs == 0) {
    std::fprintf(stderr, "need 3 <= nmax < 2^31, batches >= 1 and runs >= 1\n");
    return 1;
  }
  prime_table_extend(nmax + 1);
  uint32_t table_steps = 0;
  while (current_prime_table().primes[table_steps] <= nmax) ++table_steps;
  std::printf("nmax %u, %u batches of 4 moduli per measurement, best of %u runs, one thread\n", nmax, batches, runs);

  const struct {
    const char* name;
    uint64_t base;
  } sizes[] = {{"2^40", uint64_t{1} << 40}, {"2^61", uint64_t{1} << 61}};
  uint32_t checksum = 0;
  for (const form& f : forms) {
    if (only && strcmp(only, f.name)) continue;
    for (const auto& size : sizes) {
      measure m{nmax, batches, table_steps, size.base};
      compare(f, false, size.name, m, runs);
      compare(f, true, size.name, m, runs);
      checksum += m.checksum;
    }
  }
  std::printf("(sum of hits %u)\n", checksum);
  prime_table_free();
  return 0;
}

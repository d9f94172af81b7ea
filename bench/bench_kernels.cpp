// Cost of the residue kernels per lane-step (one modulus times one
// multiplier), for each form, on one core.
//
//   bench_kernels [--nmax N] [--batches N]     (defaults 100000 and 40)
//   bench_kernels --short                      (nmax 10000, 5 batches)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "primes/prime_table.h"
#include "search/kernels/kernels.h"

namespace {

struct form {
  const char* name;
  factorial_kernel_fn factorial;
  primorial_kernel_fn primorial;
};

const form forms[] = {
    {"x87", factorial_kernel_x87, primorial_kernel_x87},
    {"sse2", factorial_kernel_sse2, primorial_kernel_sse2},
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

void report(const char* form_name, const char* kernel, const char* size, double lane_steps, double seconds) {
  std::printf("%-5s %-9s p ~ %-5s %12.0f lane-steps %8.3f s %7.3f ns/lane-step %8.1f M lane-steps/s\n",
              form_name, kernel, size, lane_steps, seconds, 1e9 * seconds / lane_steps, lane_steps / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t nmax = 100000, batches = 40;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--short")) {
      nmax = 10000, batches = 5;
    } else if (!strcmp(argv[i], "--nmax") && i + 1 < argc) {
      nmax = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
    } else if (!strcmp(argv[i], "--batches") && i + 1 < argc) {
      batches = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
    } else {
      std::fprintf(stderr, "usage: %s [--short] [--nmax N] [--batches N]\n", argv[0]);
      return 1;
    }
  }
  if (nmax < 3 || nmax > 0x7FFFFFFF || batches == 0) {
    std::fprintf(stderr, "need 3 <= nmax < 2^31 and batches >= 1\n");
    return 1;
  }
  prime_table_extend(nmax + 1);
  uint32_t table_steps = 0;
  while (prime_table.primes[table_steps] <= nmax) ++table_steps;
  std::printf("nmax %u, %u batches of 4 moduli per measurement, one thread\n", nmax, batches);

  const struct {
    const char* name;
    uint64_t base;
  } sizes[] = {{"2^40", uint64_t{1} << 40}, {"2^61", uint64_t{1} << 61}};
  uint32_t checksum = 0;
  for (const form& f : forms) {
    for (const auto& size : sizes) {
      alignas(16) uint64_t batch[4];
      alignas(16) const uint64_t twos[4] = {2, 2, 2, 2};
      double steps = 0;
      auto begin = std::chrono::steady_clock::now();
      for (uint32_t b = 0; b < batches; ++b) {
        fill_batch(batch, size.base, b);
        const uint32_t hit = f.factorial(2, nmax, twos, batch);
        checksum += hit;
        steps += 4.0 * ((hit ? hit : nmax) - 2);
      }
      report(f.name, "factorial", size.name, steps, seconds_since(begin));

      steps = 0;
      begin = std::chrono::steady_clock::now();
      for (uint32_t b = 0; b < batches; ++b) {
        fill_batch(batch, size.base, b);
        const uint32_t hit = f.primorial(prime_table.primes, batch, nmax);
        checksum += hit;
        uint32_t walked = 0;
        while (walked < table_steps && prime_table.primes[walked] != hit) ++walked;
        steps += 4.0 * (hit ? walked + 1 : table_steps);
      }
      report(f.name, "primorial", size.name, steps, seconds_since(begin));
    }
  }
  std::printf("(sum of hits %u)\n", checksum);
  prime_table_free();
  return 0;
}

// The whole program with each candidate source: the count and sum line
// against slow references, for the default qmax (primes, from the library)
// and for a qmax below the square root of pmax (the block sieve, composites
// with large factors included), on one thread and on several.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/prime_reference.h"
#include "support/program_session.h"
#include "support/run_program.h"
#include "support/sieve_reference.h"

namespace {

std::string count_line(const std::vector<uint64_t>& candidates) {
  uint64_t sum = 0;
  for (uint64_t p : candidates) sum += p;
  char line[100];
  snprintf(line, sizeof line, "count=%zu,sum=0x%016llx\n", candidates.size(), static_cast<unsigned long long>(sum));
  return line;
}

TEST(run_prime_source, count_and_sum_of_each_source_on_one_and_several_threads) {
  const uint64_t two_62 = uint64_t{1} << 62;
  struct source_case {
    const char* name;
    uint64_t pmin, pmax;
    const char* qmax;  // nullptr: the default
    std::vector<uint64_t> candidates;
  } cases[] = {
      {"primes from 3", 3, 2000000, nullptr, reference_odd_primes_between(3, 2000000)},
      {"primes near 2^62", two_62 - 400000, two_62 - 1, nullptr, reference_odd_primes_between(two_62 - 400000, two_62 - 1)},
      {"block sieve with qmax 100", 1000001, 1500000, "100", reference_survivors(1000001, 1500000, 100)},
      // Near 2^62 the block sieve's candidates are almost all composites.
      {"block sieve with qmax 60000 near 2^62", two_62 - 100000, two_62 - 1, "60000",
       reference_survivors(two_62 - 100000, two_62 - 1, 60000)},
  };
  for (const source_case& c : cases) {
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      temp_dir directory;
      std::vector<std::string> arguments = {"-x", "-n", "3", "-N", "20", "-p", std::to_string(c.pmin),
                                            "-P", std::to_string(c.pmax), "-t", threads};
      if (c.qmax) arguments.insert(arguments.end(), {"-Q", c.qmax});
      program_result result = run_corvane(arguments, in_directory(directory));
      ASSERT_EQ(result.exit_status, 0) << result.err;
      EXPECT_NE(result.err.find("Sieve complete"), std::string::npos) << result.err;
      EXPECT_NE(result.err.find(count_line(c.candidates)), std::string::npos)
          << "expected " << count_line(c.candidates) << result.err;
    }
  }
}

}  // namespace

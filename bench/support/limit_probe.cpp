#include "support/limit_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/shared_probe.h"

namespace {

// The numbers of a line, in order.
std::vector<double> numbers_of(char* text) {
  std::vector<double> numbers;
  for (char* token = std::strtok(text, " \t\n,()"); token; token = std::strtok(nullptr, " \t\n,()")) {
    char* tail;
    double value = std::strtod(token, &tail);
    // A token counts only when strtod consumes it whole: 812.5 is kept, while x2 or 3.1x is
    // dropped.
    if (tail != token && *tail == 0) numbers.push_back(value);
  }
  return numbers;
}

}  // namespace

bool run_limit_probe(unsigned n_max, int runs, unsigned threads, const std::string& only,
                     limit_probe_figures& figures) {
  // CORVANE_LIMITPROBE_SOURCE names it where ../shared is not at hand.
  const char* named = std::getenv("CORVANE_LIMITPROBE_SOURCE");
  const std::string source = named ? std::string(named) : shared_probe_source("limitprobe/limitprobe.cpp");
  const std::string binary = benchmark_directory() + "/limitprobe";
  const std::string build = "g++ -O3 -march=native -std=c++17 -pthread -o '" + binary + "' '" + source + "'";
  if (std::system(build.c_str()) != 0) {
    std::printf("probe: build failed: %s\n", build.c_str());
    return false;
  }
  const std::string run = "'" + binary + "' --no-verify --no-ports --only " + only + " --reps " +
                          std::to_string(runs) + " --n " + std::to_string(n_max) + " --threads " +
                          std::to_string(threads);
  FILE* output = popen(run.c_str(), "r");
  if (!output) return false;
  char line[512];
  int all_core_range = -1;  // the range of the all-core block being read
  while (std::fgets(line, sizeof line, output)) {
    std::fputs(line, stdout);
    if (const char* clock = std::strstr(line, "core clock (dependent-add chain)"))
      figures.core_ghz = std::strtod(clock + std::strlen("core clock (dependent-add chain)"), nullptr);
    const char* text = line;
    while (*text == ' ') ++text;
    const int range = std::strncmp(text, "p<2^50", 6) == 0 ? 0 : std::strncmp(text, "p<2^62", 6) == 0 ? 1 : -1;
    if (range >= 0 && text == line) {
      // A single-core line: its last two figures are its best and median Mls/s.
      if (!std::strstr(line, " x2 ")) continue;
      const std::vector<double> numbers = numbers_of(line + 6);
      if (numbers.size() >= 2)
        figures.best_two_step[range] = std::max(figures.best_two_step[range], numbers[numbers.size() - 2]);
    } else if (range >= 0) {
      // "  p<2^50 <variant>, T threads x R runs:". Only a two-step chain
      // counts: where none of the chains asked for holds for the range (6zf
      // above 2^51), the probe's fastest is its plain division.
      all_core_range = std::strstr(line, " x2 ") ? range : -1;
    } else if (all_core_range >= 0 && std::strstr(line, "by wall time") && std::strstr(line, "aggregate")) {
      const std::vector<double> numbers = numbers_of(std::strstr(line, "aggregate") + 9);
      if (!numbers.empty()) figures.all_cores[all_core_range] = numbers[0];
      all_core_range = -1;
    }
  }
  return pclose(output) == 0 && (figures.best_two_step[0] > 0 || figures.best_two_step[1] > 0);
}

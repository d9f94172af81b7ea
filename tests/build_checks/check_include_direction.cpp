// Reads the quoted includes of the program's sources and fails on any that
// runs upward or sideways between the floors (base/ at the ground, primes/
// and search/ on it, driver/ and tools/ on top), and on any loop between
// pieces, a piece being a header with its source file; and on a source
// file without a header of its own that it includes (a main needs none).
// Usage: check_include_direction SOURCE_DIR [--no-known]
// --no-known leaves out the known exceptions (for the fixture tree).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders each floor may include from.
const std::map<std::string, std::set<std::string>> allowed_floors = {
    {"base", {"base"}},
    {"primes", {"base", "primes"}},
    {"search", {"base", "search"}},
    {"driver", {"base", "primes", "search", "driver"}},
    {"tools", {"base", "search", "tools"}},
};

// Includes that still break the order, each one a debt to pay off; the
// check fails when one of them is gone too, so that the list shrinks.
const std::set<std::pair<std::string, std::string>> known_exceptions = {};
// Loops between pieces that are still to break, each given by its pieces
// in the order the check reports them; the same rule as above.
const std::set<std::vector<std::string>> known_loops = {};

std::string floor_of(const std::string& path) { return path.substr(0, path.find('/')); }
// A piece's *_internal.h, what only its tests need, belongs to the piece,
// and so does another form of its source that a build may take instead:
// *_win32.cpp (Windows), *_no_primesieve.cpp, *_no_gmp.cpp.
std::string piece_of(const std::string& path) {
  std::string piece = path.substr(0, path.rfind('.'));
  for (const std::string suffix : {"_internal", "_win32", "_no_primesieve", "_no_gmp"})
    if (piece.size() > suffix.size() && piece.compare(piece.size() - suffix.size(), suffix.size(), suffix) == 0) {
      piece.resize(piece.size() - suffix.size());
      break;
    }
  return piece;
}

struct include_graph {
  std::map<std::string, std::set<std::string>> edges;  // piece -> pieces it includes
  std::map<std::pair<std::string, std::string>, std::string> witness;  // edge -> one including file
};

// Depth-first search for a loop through start; fills path when one is found.
bool find_loop(const include_graph& graph, const std::string& start, const std::string& at,
               std::set<std::string>* seen, std::vector<std::string>* path) {
  path->push_back(at);
  auto found = graph.edges.find(at);
  if (found != graph.edges.end()) {
    for (const std::string& next : found->second) {
      if (next == start) return true;
      if (seen->insert(next).second && find_loop(graph, start, next, seen, path)) return true;
    }
  }
  path->pop_back();
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool use_known = argc == 2;
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "--no-known")) {
    fprintf(stderr, "usage: check_include_direction SOURCE_DIR [--no-known]\n");
    return 2;
  }
  const std::set<std::pair<std::string, std::string>> no_exceptions;
  const std::set<std::vector<std::string>> no_loops;
  const auto& exceptions = use_known ? known_exceptions : no_exceptions;
  const auto& loops = use_known ? known_loops : no_loops;
  const fs::path root = argv[1];
  const std::regex include_line("^\\s*#\\s*include\\s+\"([^\"]+)\"");
  const std::regex main_line("^int main\\(");
  include_graph graph;
  std::set<std::pair<std::string, std::string>> exceptions_met;
  int faults = 0;
  unsigned files = 0;
  for (const auto& [floor, allowed] : allowed_floors) {
    if (!fs::is_directory(root / floor)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / floor)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
      const std::string file = fs::relative(entry.path(), root).generic_string();
      files++;
      std::ifstream in(entry.path());
      std::string line;
      std::smatch match;
      bool is_main = false, includes_own_header = false;
      while (std::getline(in, line)) {
        if (std::regex_search(line, main_line)) is_main = true;
        if (!std::regex_search(line, match, include_line)) continue;
        const std::string target = match[1];
        if (target == piece_of(file) + ".h") includes_own_header = true;
        if (target.find('/') == std::string::npos) continue;  // a file of the same folder's system
        if (exceptions.count({file, target})) {
          exceptions_met.insert({file, target});
        } else if (!allowed.count(floor_of(target))) {
          printf("%s includes %s: %s/ may include only from", file.c_str(), target.c_str(), floor.c_str());
          for (const std::string& folder : allowed) printf(" %s/", folder.c_str());
          printf("\n");
          faults++;
        }
        if (piece_of(target) != piece_of(file)) {
          graph.edges[piece_of(file)].insert(piece_of(target));
          graph.witness.emplace(std::make_pair(piece_of(file), piece_of(target)), file);
        }
      }
      if (extension == ".cpp" && !is_main && !includes_own_header) {
        printf("%s does not include a header of its own, %s.h: what it offers is declared nowhere else\n",
               file.c_str(), piece_of(file).c_str());
        faults++;
      }
    }
  }
  for (const auto& exception : exceptions)
    if (!exceptions_met.count(exception)) {
      printf("%s no longer includes %s: take it off the known exceptions\n", exception.first.c_str(),
             exception.second.c_str());
      faults++;
    }
  std::set<std::vector<std::string>> loops_met;
  std::set<std::string> in_reported_loop;
  for (const auto& [piece, targets] : graph.edges) {
    if (in_reported_loop.count(piece)) continue;
    std::set<std::string> seen{piece};
    std::vector<std::string> path;
    if (!find_loop(graph, piece, piece, &seen, &path)) continue;
    if (loops.count(path)) {
      loops_met.insert(path);
      in_reported_loop.insert(path.begin(), path.end());
      continue;
    }
    printf("loop:");
    for (size_t i = 0; i < path.size(); i++) {
      const std::string& next = i + 1 < path.size() ? path[i + 1] : path[0];
      printf(" %s (in %s) ->", path[i].c_str(), graph.witness.at({path[i], next}).c_str());
      in_reported_loop.insert(path[i]);
    }
    printf(" %s\n", piece.c_str());
    faults++;
  }
  for (const auto& loop : loops)
    if (!loops_met.count(loop)) {
      printf("the loop through %s is gone: take it off the known loops\n", loop[0].c_str());
      faults++;
    }
  if (files == 0) {
    printf("no source files under %s\n", argv[1]);
    return 1;
  }
  printf("%u files, %d fault%s\n", files, faults, faults == 1 ? "" : "s");
  return faults == 0 ? 0 : 1;
}

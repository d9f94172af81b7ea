// Factor lines as the sieve writes them, "p | n!+1" or "p | n#-1", read back
// from factors files with their file name and line number kept for reports.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "search/factor_line_text.h"


// A parsed line (parse_factor_text fills its term) and where it stands.
struct factor_line : factor_term {
  uint32_t file = 0;   // index into factor_file_set::names
  uint32_t line = 0;   // 1-based line number in that file
};

struct malformed_line {
  uint32_t file = 0;
  uint32_t line = 0;
  std::string text;    // the line as read, without its line end
  std::string reason;
};

struct factor_file_set {
  std::vector<std::string> names;
  std::vector<factor_line> lines;
  std::vector<malformed_line> malformed;
  std::vector<uint32_t> lines_per_file;  // factor lines read from each file
};

// Appends every line of the named file that lies whole within its bytes
// [from, to) to set: a run's own lines lie between two lengths its
// checkpoint records. Returns 0, or -1 when the file cannot be opened or
// read (message in *error).
int read_factor_file(const std::string& name, factor_file_set* set, std::string* error, uint64_t from = 0,
                     uint64_t to = UINT64_MAX);

// "p | n!+1" for reports.
std::string format_factor_line(const factor_line& line);

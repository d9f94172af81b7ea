// ABC sieve files for the tools: a strict reader that refuses what it cannot
// read instead of dropping the rest of the file, and an atomic writer.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// (n, sign), ordered by n, then -1 before +1: the order the sieve writes.
using abc_term = std::pair<uint32_t, int>;

struct abc_sieve {
  char mode = 0;                // '!' or '#'
  std::vector<abc_term> terms;  // sorted, without repeats
};

// Reads the header "ABC $a!+$b" or "ABC $a#+$b" (the rest of its line is
// ignored) and every line after it: each holds whole terms "n sign",
// separated by any white space, or none. n must be below 2^31, and a prime
// of 3 or above in primorial mode; the sign is +1, 1 or -1. A repeated term
// counts once. Any other line, a NUL byte included, is refused. Returns 0,
// or -1 with a one-line message naming the line in *error.
int read_abc_file(const std::string& name, abc_sieve* sieve, std::string* error);

// Writes the sieve as the sieve program does (header, then "n -1" / "n +1"
// lines in term order) to the temporary file name.tmp beside name (whatever
// stands there is removed first, a link never followed), flushes it to disk
// and renames it over name, so that name holds either its old or its new
// contents. A symbolic link is followed; name must be a regular file or not
// exist. Returns 0, or -1 with a message in *error (name untouched).
int write_abc_file_atomically(const std::string& name, const abc_sieve& sieve, std::string* error);


// Checks factor lines independently of the sieve: whether p divides n!+-1
// or n#+-1, and whether p is a probable prime. With GMP on Linux
// (factor_check.cpp); without it on Windows (factor_check_no_gmp.cpp).
#pragma once
#include <cstdint>
#include <vector>

#include "tools/factor_lines.h"

struct factor_verdict {
  bool divides = false;
  bool probable_prime = false;
  bool term_itself = false;  // p is the term's value: a prime term, not a factor of it
};

// True when p is the value of the line's term, n!+-1 or n#+-1, itself.
bool factor_line_is_term(const factor_line& line);

// Above this n a line is checked by its own running product: N! of this size
// already has about 3.8e8 bits, and the tree holds a few numbers of that size.
inline constexpr uint32_t tree_n_limit = 1u << 24;

struct check_options {
  unsigned threads = 1;           // 0: all cores
  uint32_t tree_n_limit = ::tree_n_limit;  // lower only to test the other path
  // The tree of p holds about 64 bits per line on each of its levels, so
  // long files go through it in batches of consecutive n; each batch costs
  // one more product up to its first n.
  size_t batch_lines = size_t(1) << 20;
  bool progress = false;          // progress lines on stderr for long checks
  const char* program = "corvane";  // names the progress lines
};

// One verdict per line, in the order of lines.
//
// Cost: lines of one mode are sorted by n and reduced through a remainder
// tree (the product of the p of a subtree reduces the running n! once for
// all of them), so the whole check costs a few multiplications of numbers of
// the size of N! and of the product of all p, N the largest n, instead of
// n steps per line. Lines with n above tree_n_limit take n steps each.
std::vector<factor_verdict> check_factor_lines(const std::vector<factor_line>& lines, const check_options& options);

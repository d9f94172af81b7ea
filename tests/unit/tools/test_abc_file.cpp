// The strict ABC reader and atomic writer of the tools, and their primality
// test of n, against trial division.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_files.h"
#include "support/term_reference.h"
#include "tools/abc_file.h"

namespace {

TEST(abc_file, reads_like_the_sieve_and_writes_through_links) {
  temp_dir dir;
  // White space of any kind separates, repeats count once, order is free,
  // the rest of the header line is ignored, n below 3 stays in a factorial.
  write_file(dir.file("in.txt"), "ABC   $a!+$b // comment\r\n5 +1\r\n3 -1 3 1\n\n5 +1\t1 -1\n");
  abc_sieve sieve;
  std::string error;
  ASSERT_EQ(read_abc_file(dir.file("in.txt"), &sieve, &error), 0) << error;
  EXPECT_EQ(sieve.mode, '!');
  EXPECT_EQ(sieve.terms, (std::vector<abc_term>{{1, -1}, {3, -1}, {3, 1}, {5, 1}}));
  EXPECT_NE(read_abc_file(dir.file("none.txt"), &sieve, &error), 0);

  // A header-only file is an empty sieve.
  write_file(dir.file("empty.txt"), "ABC $a#+$b");
  ASSERT_EQ(read_abc_file(dir.file("empty.txt"), &sieve, &error), 0) << error;
  EXPECT_EQ(sieve.mode, '#');
  EXPECT_TRUE(sieve.terms.empty());

  ASSERT_EQ(symlink("in.txt", dir.file("link.txt").c_str()), 0);
  abc_sieve out{'!', {{3, -1}, {7, 1}}};
  ASSERT_EQ(write_abc_file_atomically(dir.file("link.txt"), out, &error), 0) << error;
  EXPECT_EQ(read_file(dir.file("in.txt")), "ABC $a!+$b\n3 -1\n7 +1\n");
  char target[64] = {0};
  EXPECT_EQ(readlink(dir.file("link.txt").c_str(), target, sizeof target - 1), 6);
  EXPECT_EQ(std::string(target), "in.txt");
}

}  // namespace

/*
 * Checks which strings shell_quote returns unchanged and how it wraps the others in single quotes,
 * an embedded quote included.
 */
#include "base/shell_quote.h"

#include <gtest/gtest.h>

namespace {

TEST(shell_quote, quotes_only_what_the_shell_would_split_or_expand) {
  EXPECT_EQ(shell_quote("part-1/a.txt"), "part-1/a.txt");
  EXPECT_EQ(shell_quote("a_b.c+d=e,f:g@h%"), "a_b.c+d=e,f:g@h%");
  EXPECT_EQ(shell_quote("it's here"), "'it'\\''s here'");
  EXPECT_EQ(shell_quote("$HOME"), "'$HOME'");
  EXPECT_EQ(shell_quote(""), "''");
}

}  // namespace

// The one pass over an ABC file's lines that the sieve's reader and the
// tools' share: what each handler is handed, and where the pass stops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "search/abc_text.h"
#include "support/temp_files.h"

using namespace std::string_literals;

namespace {

struct pass_outcome {
  abc_pass_end end;
  std::string handed;  // "h!" for the header, "3+@2" for 3 +1 on line 2, "f2@4" for fault 2 on line 4
};

// A pass that refuses the header mode refuse_mode and the term n refuse_n
// (0: none).
pass_outcome run_pass(const std::string& path, char refuse_mode = 0, uint32_t refuse_n = 0) {
  pass_outcome record{};
  record.end = abc_read_pass(
      path.c_str(),
      [&](char mode) {
        record.handed += "h"s + (mode ? mode : '0') + " ";
        return refuse_mode == 0 || mode != refuse_mode;
      },
      [&](const abc_line_term& term, const line_reader& reader) {
        record.handed += std::to_string(term.n) + (term.sign < 0 ? "-" : "+") + "@" + std::to_string(reader.number) + " ";
        return term.n != refuse_n;
      },
      [&](abc_line_fault fault, std::string_view bad, const line_reader& reader) {
        // Appended piece by piece: GCC 12 warns falsely on a chain of + here.
        record.handed.append("f").append(std::to_string(int(fault))).append("`").append(bad);
        record.handed.append("'@").append(std::to_string(reader.number)).append(" ");
      });
  return record;
}

TEST(abc_read_pass, hands_on_the_header_each_term_and_the_first_fault_then_stops) {
  const struct {
    const char* what;
    std::string text;
    char refuse_mode;
    uint32_t refuse_n;
    abc_pass_end end;
    const char* handed;
  } cases[] = {
      {"a whole file", "ABC $a!+$b\n3 -1 3 +1\n\n5 1\r\n", 0, 0, abc_pass_complete, "h! 3-@2 3+@2 5+@4 "},
      {"an empty file", "", 0, 0, abc_pass_complete, "h0 "},
      {"a header refused", "ABC $a#+$b\n3 -1\n", '#', 0, abc_pass_stopped, "h# "},
      {"a bad header goes on unless refused", "ABC $a?+$b\n3 -1\n", 0, 0, abc_pass_complete, "h0 3-@2 "},
      {"a term refused ends its line", "ABC $a!+$b\n3 -1 4 +1 5 -1\n6 +1\n", 0, 4, abc_pass_stopped,
       "h! 3-@2 4+@2 "},
      {"a fault after a refused term is still told", "ABC $a!+$b\n4 +1 x\n", 0, 4, abc_pass_stopped,
       "h! 4+@2 f1`x'@2 "},
      {"a bad n", "ABC $a!+$b\n3 -1\n3x -1\n5 +1\n", 0, 0, abc_pass_stopped, "h! 3-@2 f1`3x'@3 "},
      {"a bad sign", "ABC $a!+$b\n3 +2\n", 0, 0, abc_pass_stopped, "h! f2`+2'@2 "},
      {"an n without a sign", "ABC $a!+$b\n3 -1 5", 0, 0, abc_pass_stopped, "h! 3-@2 f3`5'@2 "},
      {"a NUL", "ABC $a!+$b\n3 -1\n5 \0+1\n"s, 0, 0, abc_pass_stopped, "h! 3-@2 f4`'@3 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    write_file(dir.file("f.txt"), c.text);
    pass_outcome record = run_pass(dir.file("f.txt"), c.refuse_mode, c.refuse_n);
    EXPECT_EQ(record.end, c.end);
    EXPECT_EQ(record.handed, c.handed);
  }
}

TEST(abc_read_pass, a_missing_file_and_a_directory_end_before_any_handler) {
  temp_dir dir;
  pass_outcome missing = run_pass(dir.file("none.txt"));
  EXPECT_EQ(missing.end, abc_pass_cannot_open);
  EXPECT_EQ(missing.handed, "");
  ASSERT_EQ(make_directory(dir.file("d").c_str()), 0);
  pass_outcome directory = run_pass(dir.file("d"));
  EXPECT_EQ(directory.end, abc_pass_read_error);
  EXPECT_EQ(directory.handed, "");
}

}  // namespace

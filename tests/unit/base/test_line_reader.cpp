// Whole lines of any length with their numbers, NUL bytes found, a last
// line without a newline kept; and the quoting of a line for messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/line_reader.h"
#include "support/temp_files.h"

namespace {

struct seen_line {
  line_read_status status;
  // An owned copy, so a row stays valid after the next read and after the reader is gone.
  std::string text;
  uint64_t number;
  bool terminated;
  // Lets one EXPECT_EQ compare whole vectors, so a missing or extra line fails as surely as a
  // wrong field.
  bool operator==(const seen_line&) const = default;
};

// Puts the bytes in a temporary stream and reads them back until the end. fwrite takes the size,
// so NUL bytes get through; the rewind is needed both to switch the stream from writing to reading
// and to start at the first byte.
std::vector<seen_line> read_all(const std::string& contents) {
  FILE* file = temporary_stream();
  EXPECT_NE(file, nullptr);
  fwrite(contents.data(), 1, contents.size(), file);
  rewind(file);
  std::vector<seen_line> lines;
  line_reader reader(file);
  for (line_read_status status; (status = read_line(&reader)) != line_read_end;) {
    lines.push_back({status, std::string(reader.text), reader.number, reader.terminated});
    // An error becomes the last row. Without the break a stream that keeps failing would never
    // reach line_read_end.
    if (status == line_read_error) break;
  }
  fclose(file);
  return lines;
}

TEST(line_reader, lines_are_whole_numbered_and_checked_for_nul) {
  using namespace std::string_literals;
  const std::string long_line(200000, 'x');
  const struct {
    const char* what;
    std::string contents;
    std::vector<seen_line> lines;
  } cases[] = {
      {"empty file", "", {}},
      {"one empty line", "\n", {{line_read_ok, "", 1, true}}},
      {"no newline at the end", "a\nbc", {{line_read_ok, "a", 1, true}, {line_read_ok, "bc", 2, false}}},
      {"carriage return kept", "a\r\n", {{line_read_ok, "a\r", 1, true}}},
      {"a NUL inside and at the end", "a\0b\nc\n\0"s,
       {{line_read_nul, "a\0b"s, 1, true}, {line_read_ok, "c", 2, true}, {line_read_nul, "\0"s, 3, false}}},
      {"a line longer than any buffer", "1\n" + long_line + "\n2\n",
       {{line_read_ok, "1", 1, true}, {line_read_ok, long_line, 2, true}, {line_read_ok, "2", 3, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_all(c.contents), c.lines);
  }
}

TEST(line_reader, a_directory_is_a_read_error) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows opens no directory as a stream: its readers meet a file they cannot open";
#endif
  // Opening a directory for reading succeeds here and only the read fails, so the reader must tell
  // that failure from an empty file.
  FILE* directory = fopen("/", "r");
  ASSERT_NE(directory, nullptr);
  line_reader reader(directory);
  EXPECT_EQ(read_line(&reader), line_read_error);
  fclose(directory);
}

TEST(line_reader, printable_text_quotes_every_other_byte_in_hex) {
  using namespace std::string_literals;
  EXPECT_EQ(printable_text("151 +1x"), "151 +1x");
  EXPECT_EQ(printable_text("a\0b\t\x7f\x80\xff"s), "a\\x00b\\x09\\x7f\\x80\\xff");
  // The limit counts bytes of the text, not the dots: six bytes are cut to four and marked, while
  // exactly four stay unmarked.
  EXPECT_EQ(printable_text("abcdef", 4), "abcd...");
  EXPECT_EQ(printable_text("abcd", 4), "abcd");
}

}  // namespace

// Whole lines of a text file, of any length, numbered from 1, for readers
// that must refuse what they cannot read instead of skipping it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

enum line_read_status : int {
  line_read_ok = 0,
  line_read_end,    // no more lines
  line_read_error,  // the stream's error indicator is set (errno kept)
  line_read_nul,    // the line holds a NUL byte; it is in text all the same
};

struct line_reader {
  FILE* file = nullptr;
  std::string_view text;    // the line without its newline, valid until the next read
  uint64_t number = 0;      // of the line in text, from 1
  bool terminated = false;  // the line ended with a newline, not with the file

  explicit line_reader(FILE* from) : file(from) {}
  ~line_reader();
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  char* buffer = nullptr;
  size_t capacity = 0;
};

// Reads the next line. A last line without a newline is a line all the
// same (terminated false).
line_read_status read_line(line_reader* reader);

// The text quoted for a message: printable ASCII as it stands, every other
// byte as \xNN, and what goes past limit bytes replaced by "...".
std::string printable_text(std::string_view text, size_t limit = 80);

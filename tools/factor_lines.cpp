/*
 * Reads factor lines from files into one set that grows with each call, and formats a line back
 * for messages. A parser result of 0 adds the line to the good ones, a negative one to the
 * malformed, and a positive one drops it silently. Entries refer to their file by index, so the
 * name is appended before the first line is read.
 */
#include "tools/factor_lines.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/line_reader.h"
#include "base/os_files.h"

int read_factor_file(const std::string& name, factor_file_set* set, std::string* error, uint64_t from,
                     uint64_t to) {
  FILE* file = os_fopen(name.c_str(), "r");
  if (!file) {
    *error = "Cannot open factors file `" + name + "': " + strerror(errno);
    return -1;
  }
  uint32_t file_index = uint32_t(set->names.size());
  set->names.push_back(name);
  set->lines_per_file.push_back(0);
  line_reader reader(file);
  line_read_status status;
  std::string text;  // the line with a terminating NUL for the parser
  uint64_t line_end = 0;
  while ((status = read_line(&reader)) == line_read_ok || status == line_read_nul) {
    const uint64_t line_start = line_end;
    line_end += reader.text.size() + (reader.terminated ? 1 : 0);
    // With from 10 and to 30, a line filling bytes 10 to 19 is kept, one starting at byte 9 is
    // skipped, and one ending past 30 stops the reading.
    if (line_end > to) break;
    if (line_start < from) continue;
    text.assign(reader.text);
    uint32_t line_number = uint32_t(reader.number);
    factor_line parsed;
    std::string reason;
    // An embedded NUL would hide the rest of the line from the parser.
    int result = status == line_read_nul ? (reason = "NUL byte in the line", -1)
                                         : parse_factor_text(text.c_str(), &parsed, &reason);
    if (result == 0) {
      parsed.file = file_index;
      parsed.line = line_number;
      set->lines.push_back(parsed);
      set->lines_per_file[file_index]++;
    } else if (result < 0) {
      set->malformed.push_back({file_index, line_number, text, reason});
    }
  }
  bool failed = ferror(file) != 0;
  // fclose may change errno, so the read's error is saved first.
  const int read_errno = errno;
  fclose(file);
  if (failed) {
    *error = "Error reading factors file `" + name + "': " + strerror(read_errno);
    return -1;
  }
  return 0;
}

std::string format_factor_line(const factor_line& line) {
  char text[64];
  snprintf(text, sizeof text, "%" PRIu64 " | %" PRIu32 "%c%+d", line.p, line.n, line.mode, line.sign);
  return text;
}

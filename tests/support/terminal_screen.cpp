/*
 * Replays the text byte by byte on a growing list of rows, with a cursor that overwrites what is
 * there.
 */
#include "support/terminal_screen.h"

std::vector<std::string> screen_after(const std::string& text, size_t columns, int* unknown) {
  std::vector<std::string> lines(1);
  size_t row = 0, column = 0;
  *unknown = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      // A newline keeps the column: "ab\nc" gives "ab" and "  c".
      if (++row == lines.size()) lines.emplace_back();
    } else if (c == '\033') {
      if (text.compare(i, 3, "\033[K") == 0) {
        if (lines[row].size() > column) lines[row].resize(column);
        i += 2;
      } else {
        ++*unknown;
      }
    } else if (static_cast<unsigned char>(c) < 32) {
      ++*unknown;
    } else {
      // The wrap waits for the next printable byte: at 3 columns, "abc\rX" gives "Xbc".
      if (column == columns) {  // the wrap of a full line
        column = 0;
        if (++row == lines.size()) lines.emplace_back();
      }
      std::string& line = lines[row];
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  return lines;
}

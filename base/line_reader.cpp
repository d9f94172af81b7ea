#include "base/line_reader.h"

#include <cstdlib>
#include <cstring>

#include "base/os_files.h"

line_reader::~line_reader() { free(buffer); }

line_read_status read_line(line_reader* reader) {
  // getline counts the bytes it read, so a NUL inside the line is seen.
  ptrdiff_t length = os_read_line(&reader->buffer, &reader->capacity, reader->file);
  if (length < 0) {
    reader->text = {};
    reader->terminated = false;
    return ferror(reader->file) ? line_read_error : line_read_end;
  }
  size_t size = size_t(length);
  reader->terminated = size > 0 && reader->buffer[size - 1] == '\n';
  if (reader->terminated) size--;
  reader->text = std::string_view(reader->buffer, size);
  reader->number++;
  // A read error can also end a line early; that line is not to be used.
  if (ferror(reader->file)) return line_read_error;
  return memchr(reader->buffer, '\0', size) ? line_read_nul : line_read_ok;
}

std::string printable_text(std::string_view text, size_t limit) {
  static const char hex[] = "0123456789abcdef";
  std::string quoted;
  for (size_t i = 0; i < text.size(); i++) {
    if (i == limit) {
      quoted += "...";
      break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      quoted += char(c);
    } else {
      quoted += "\\x";
      quoted += hex[c >> 4];
      quoted += hex[c & 15];
    }
  }
  return quoted;
}

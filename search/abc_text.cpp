/*
 * Matches a header line piece by piece, by position, to extract its mode character.
 */
#include "search/abc_text.h"

char abc_header_mode(std::string_view line) {
  if (!line.starts_with("ABC")) return 0;
  size_t at = 3;
  while (at < line.size() && abc_is_white_space(line[at])) at++;
  std::string_view rest = line.substr(at);
  // "$a!+$b" is six characters, so the size test keeps rest[2] and substr(3, 3) within range.
  if (rest.size() < 6 || !rest.starts_with("$a") || rest.substr(3, 3) != "+$b") return 0;
  return mode_of_char(rest[2]) != mode_unset ? rest[2] : 0;
}

/*
 * Leaves plain words alone and single-quotes the rest, an empty text included; it's becomes
 * 'it'\''s'.
 */
#include "base/shell_quote.h"

#include <cctype>
#include <cstring>

std::string shell_quote(const std::string& text) {
  bool safe = !text.empty();
  for (unsigned char c : text)
    if (!(isalnum(c) || strchr("_./+-=,:@%", c))) safe = false;
  if (safe) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

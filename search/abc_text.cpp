#include "search/abc_text.h"

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

char abc_header_mode(std::string_view line) {
  if (!line.starts_with("ABC")) return 0;
  size_t at = 3;
  while (at < line.size() && is_white_space(line[at])) at++;
  std::string_view rest = line.substr(at);
  if (rest.size() < 6 || !rest.starts_with("$a") || rest.substr(3, 3) != "+$b") return 0;
  return rest[2] == '!' || rest[2] == '#' ? rest[2] : 0;
}

bool abc_next_token(std::string_view* rest, std::string_view* token) {
  size_t start = 0;
  while (start < rest->size() && is_white_space((*rest)[start])) start++;
  if (start == rest->size()) {
    *rest = {};
    return false;
  }
  size_t end = start;
  while (end < rest->size() && !is_white_space((*rest)[end])) end++;
  *token = rest->substr(start, end - start);
  *rest = rest->substr(end);
  return true;
}

bool abc_parse_n(std::string_view token, uint32_t* n) {
  if (token.empty()) return false;
  // Below 2^31 after every digit, so value * 10 + 9 fits 64 bits easily.
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
    if (value > 2147483647u) return false;
  }
  *n = uint32_t(value);
  return true;
}

bool abc_parse_sign(std::string_view token, int* sign) {
  if (token == "+1" || token == "1") *sign = 1;
  else if (token == "-1") *sign = -1;
  else return false;
  return true;
}

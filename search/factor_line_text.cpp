/*
 * Parses one NUL-terminated factor line from left to right with a single pointer, stopping at the
 * first part that does not fit. The result is stored only after the whole line has passed, so a
 * malformed line leaves *out untouched.
 */
#include "search/factor_line_text.h"

namespace {

// A newline is not a blank here: a line passed with its newline is refused.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads a decimal number of at most max; false on no digits or overflow.
bool read_decimal(const char** cursor, uint64_t max, uint64_t* value) {
  // The caller's cursor moves only on success, so after a failure a digit under it means overflow
  // and anything else means no number.
  const char* s = *cursor;
  if (*s < '0' || *s > '9') return false;
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    uint64_t digit = uint64_t(*s - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *cursor = s;
  *value = v;
  return true;
}

}  // namespace

int parse_factor_text(const char* text, factor_term* out, std::string* reason) {
  const char* s = text;
  while (is_blank(*s)) s++;
  if (*s == '\0') return 1;
  uint64_t p = 0, n = 0;
  if (!read_decimal(&s, UINT64_MAX, &p)) {
    *reason = (*s >= '0' && *s <= '9') ? "p does not fit 64 bits" : "no divisor p at the start";
    return -1;
  }
  if (p < 2) {
    *reason = "p must be at least 2";
    return -1;
  }
  while (is_blank(*s)) s++;
  if (*s != '|') {
    *reason = "no `|' after p";
    return -1;
  }
  s++;
  while (is_blank(*s)) s++;
  if (!read_decimal(&s, UINT32_MAX, &n)) {
    *reason = (*s >= '0' && *s <= '9') ? "n does not fit 32 bits" : "no n after `|'";
    return -1;
  }
  char mode = *s;
  if (mode != factorial_char && mode != primorial_char) {
    *reason = "n is not followed by `!' or `#'";
    return -1;
  }
  s++;
  int sign = 0;
  // s[1] is read only when s[0] is a sign, so never past the terminating NUL.
  if (s[0] == '+' && s[1] == '1') sign = +1;
  if (s[0] == '-' && s[1] == '1') sign = -1;
  if (sign == 0) {
    *reason = "the term does not end in +1 or -1";
    return -1;
  }
  s += 2;
  while (is_blank(*s)) s++;
  if (*s != '\0') {
    *reason = "text after the term";
    return -1;
  }
  out->p = p;
  out->n = uint32_t(n);
  out->sign = sign;
  out->mode = mode;
  return 0;
}

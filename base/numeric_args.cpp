#include "base/numeric_args.h"
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The exponent is a 32-bit unsigned number read like strtoul on a 32-bit
// platform: a minus sign wraps modulo 2^32, and a magnitude that needs more
// than 32 bits is out of range. unsigned long is 64 bits here, so the
// narrowing has to be done by hand.
int read_exponent(uint32_t* exponent, const char* text) {
  const char* cursor = text;
  while (isspace(static_cast<unsigned char>(*cursor))) cursor++;
  bool negative = *cursor == '-';
  char* end = nullptr;
  errno = 0;
  unsigned long long raw = strtoull(text, &end, 0);
  if (end == text) negative = false;  // nothing read: empty exponent, 0
  unsigned long long magnitude = negative ? 0 - raw : raw;
  if (errno == ERANGE || magnitude > UINT32_MAX) return arg_out_of_range;
  if (*end != '\0') return arg_invalid;
  *exponent = static_cast<uint32_t>(raw);
  return arg_accepted;
}

// Each step keeps value <= max: value <= floor(max / factor) implies
// value * factor <= max, so no product ever leaves 64 bits.
bool multiply_steps(uint64_t* value, uint64_t factor, uint64_t steps, uint64_t max) {
  if (*value == 0) return true;  // 0 stays 0 for any exponent
  uint64_t limit = max / factor;
  for (uint64_t step = 0; step < steps; step++) {
    if (*value > limit) return false;
    *value *= factor;
  }
  return true;
}

int decimal_suffix_steps(char suffix) {
  switch (suffix) {
    case 'K': return 1;
    case 'M': return 2;
    case 'G': return 3;
    case 'T': return 4;
    case 'P': return 5;
    default: return 0;
  }
}

int binary_suffix_bits(char suffix) {
  switch (suffix) {
    case 'k': return 10;
    case 'm': return 20;
    case 'g': return 30;
    case 't': return 40;
    case 'p': return 50;
    default: return 0;
  }
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal mantissa such as 1.5e6: [blanks][sign]digits.digits, at least
// one digit, then E or e and an exponent read as after an integer. The
// value is digits * 10^(exponent - fraction digits), which must be whole.
int parse_decimal_mantissa(uint64_t* destination, const char* text, uint64_t min, uint64_t max) {
  const char* cursor = text;
  while (isspace(static_cast<unsigned char>(*cursor))) cursor++;
  bool negative = *cursor == '-';
  if (*cursor == '+' || *cursor == '-') cursor++;
  const char* integer_digits = cursor;
  while (is_decimal_digit(*cursor)) cursor++;
  const char* integer_end = cursor;
  if (*cursor != '.') return arg_invalid;
  const char* fraction_digits = ++cursor;
  while (is_decimal_digit(*cursor)) cursor++;
  const char* fraction_end = cursor;
  if (integer_end == integer_digits && fraction_end == fraction_digits) return arg_invalid;
  if (*cursor != 'e' && *cursor != 'E') return arg_invalid;
  uint32_t exponent = 0;
  if (int code = read_exponent(&exponent, cursor + 1)) return code;

  // Drop the fraction's trailing zeros; every digit left after the point
  // that the exponent does not shift past makes the value fractional.
  while (fraction_end > fraction_digits && fraction_end[-1] == '0') fraction_end--;
  uint64_t fraction_length = static_cast<uint64_t>(fraction_end - fraction_digits);
  bool zero = true;
  for (const char* c = integer_digits; c < fraction_end; c++)
    if (*c != '.' && *c != '0') zero = false;
  if (zero) {
    // 0 stays 0 for every exponent, like 0e5.
    if (min > 0) return arg_out_of_range;
    *destination = 0;
    return arg_accepted;
  }
  if (fraction_length > exponent) return arg_fractional;

  // Integer digits, then fraction digits, then 10^(exponent - fraction
  // length); value <= (max - digit) / 10 before value * 10 + digit keeps
  // every step within max.
  uint64_t value = 0;
  for (const char* c = integer_digits; c < fraction_end; c++) {
    if (*c == '.') continue;
    uint64_t digit = static_cast<uint64_t>(*c - '0');
    if (digit > max || value > (max - digit) / 10) return arg_out_of_range;
    value = value * 10 + digit;
  }
  if (!multiply_steps(&value, 10, exponent - fraction_length, max)) return arg_out_of_range;
  // A minus sign on a non-zero value leaves every range.
  if (negative || value < min) return arg_out_of_range;
  *destination = value;
  return arg_accepted;
}

}  // namespace

int parse_u64_arg(uint64_t* destination, const char* text, uint64_t min, uint64_t max) {
  // No integer form holds a point, so every text with one is a mantissa.
  if (strchr(text, '.')) return parse_decimal_mantissa(destination, text, min, max);
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = strtoull(text, &end, 0);
  // With nothing read, strtoull leaves end at the very start of the text,
  // blanks included, which is where the suffix is then looked for.
  if (errno == ERANGE || parsed > max) return arg_out_of_range;
  uint64_t value = parsed;

  char suffix = *end;
  if (suffix != '\0') {
    if (int steps = decimal_suffix_steps(suffix)) {
      if (end[1] != '\0') return arg_invalid;
      if (!multiply_steps(&value, 1000, steps, max)) return arg_out_of_range;
    } else if (int bits = binary_suffix_bits(suffix)) {
      if (end[1] != '\0') return arg_invalid;
      // value <= max >> bits implies value << bits <= max.
      if (value > (max >> bits)) return arg_out_of_range;
      value <<= bits;
    } else if (suffix == 'E' || suffix == 'e' || suffix == 'B' || suffix == 'b') {
      uint32_t exponent = 0;
      if (int code = read_exponent(&exponent, end + 1)) return code;
      uint64_t factor = (suffix == 'E' || suffix == 'e') ? 10 : 2;
      if (!multiply_steps(&value, factor, exponent, max)) return arg_out_of_range;
    } else {
      return arg_invalid;
    }
  }
  if (value < min) return arg_out_of_range;
  *destination = value;
  return arg_accepted;
}

int parse_u32_arg(uint32_t* destination, const char* text, uint32_t min, uint32_t max) {
  uint64_t value = 0;
  int code = parse_u64_arg(&value, text, min, max);
  if (code == arg_accepted) *destination = static_cast<uint32_t>(value);  // value <= max < 2^32
  return code;
}

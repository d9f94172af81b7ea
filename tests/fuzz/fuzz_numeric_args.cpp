// libFuzzer target: parse_u64_arg and parse_u32_arg on arbitrary text with
// arbitrary ranges, checked against a reference that scales with exact
// 128-bit products, and against each other.
//
// Input: one byte choosing the range (a range the program uses, or the
// next 16 bytes as min and max), then the text up to the first NUL.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/numeric_args.h"

namespace {

struct value_range {
  uint64_t min, max;
};

constexpr uint64_t two_62 = uint64_t{1} << 62;
constexpr value_range program_ranges[] = {
    {0, UINT64_MAX}, {3, two_62 - 1}, {4, two_62},         {3, 2147483648u}, {1024, 134217728},
    {16, 131072},    {2, 4},          {0, UINT32_MAX},     {1, 32},          {0, 19},
    {3, 2147483647}, {0, 0},          {UINT64_MAX, UINT64_MAX},
};

// The value of c as a digit of base, or -1.
int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'a' && c <= 'z') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// The exponent after E or B, as strtoul with base 0 reads it on a platform
// whose long has 32 bits, spelt out digit by digit so that it does not
// share the parser's own reading: white space, a sign, 0x for hex and a
// leading 0 for octal; a magnitude past 2^32 - 1 is out of range, a minus
// sign wraps modulo 2^32, and text without digits reads as 0 with nothing
// consumed.
int reference_exponent(const char* text, uint64_t* exponent) {
  const char* cursor = text;
  while (*cursor == ' ' || (*cursor >= '\t' && *cursor <= '\r')) cursor++;
  bool negative = false;
  if (*cursor == '+' || *cursor == '-') negative = *cursor++ == '-';
  int base = 10;
  if (cursor[0] == '0' && (cursor[1] == 'x' || cursor[1] == 'X') && digit_value(cursor[2], 16) >= 0) {
    base = 16;
    cursor += 2;
  } else if (cursor[0] == '0') {
    base = 8;
  }
  const char* digits = cursor;
  unsigned __int128 magnitude = 0;
  bool too_large = false;
  for (int digit; (digit = digit_value(*cursor, base)) >= 0; cursor++) {
    magnitude = magnitude * base + digit;
    if (magnitude > UINT32_MAX) too_large = true, magnitude = uint64_t{UINT32_MAX} + 1;
  }
  const char* end = cursor == digits ? text : cursor;
  if (too_large) return arg_out_of_range;
  if (*end != '\0') return arg_invalid;
  const uint32_t low = static_cast<uint32_t>(magnitude);
  *exponent = negative ? static_cast<uint32_t>(0u - low) : low;
  return arg_accepted;
}

// value * base^times when it is at most max; false otherwise. Exact: the
// product is kept in 128 bits and the loop stops once it passes max.
bool reference_scale(uint64_t* value, uint64_t base, uint64_t times, uint64_t max) {
  unsigned __int128 product = *value;
  for (uint64_t i = 0; i < times && product != 0; i++) {
    product *= base;
    if (product > max) return false;
  }
  *value = static_cast<uint64_t>(product);
  return true;
}

// A decimal mantissa ([blanks][sign]digits.digits, E or e, exponent) by
// moving the point: the digits are written out with the point exponent
// places to the right, the whole part is read, and anything but zeros
// after the point makes the value fractional.
int reference_mantissa(const char* text, uint64_t min, uint64_t max, uint64_t* result) {
  const char* cursor = text;
  while (*cursor == ' ' || (*cursor >= '\t' && *cursor <= '\r')) cursor++;
  bool negative = false;
  if (*cursor == '+' || *cursor == '-') negative = *cursor++ == '-';
  std::string integer, fraction;
  while (*cursor >= '0' && *cursor <= '9') integer += *cursor++;
  if (*cursor++ != '.') return arg_invalid;
  while (*cursor >= '0' && *cursor <= '9') fraction += *cursor++;
  if (integer.empty() && fraction.empty()) return arg_invalid;
  if (*cursor != 'e' && *cursor != 'E') return arg_invalid;
  uint64_t exponent = 0;
  if (int code = reference_exponent(cursor + 1, &exponent)) return code;

  std::string digits = integer + fraction;
  if (digits.find_first_not_of('0') == std::string::npos) {
    if (min > 0) return arg_out_of_range;
    *result = 0;
    return arg_accepted;
  }
  // Forty places past the last digit is far beyond 2^64.
  if (exponent > fraction.size() + 40) {
    // Unless a non-zero digit stays behind the point, which cannot be.
    return arg_out_of_range;
  }
  size_t point = integer.size() + exponent;
  if (point > digits.size()) digits.append(point - digits.size(), '0');
  if (digits.find_first_not_of('0', point) != std::string::npos) return arg_fractional;
  unsigned __int128 value = 0;
  for (size_t i = 0; i < point; i++) {
    value = value * 10 + static_cast<unsigned>(digits[i] - '0');
    if (value > max) return arg_out_of_range;
  }
  if (negative || value < min) return arg_out_of_range;
  *result = static_cast<uint64_t>(value);
  return arg_accepted;
}

int reference_parse(const char* text, uint64_t min, uint64_t max, uint64_t* result) {
  if (strchr(text, '.')) return reference_mantissa(text, min, max, result);
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = strtoull(text, &end, 0);
  if (errno == ERANGE || parsed > max) return arg_out_of_range;
  uint64_t value = parsed;
  const char suffix = *end;
  const char* decimal = strchr("KMGTP", suffix);
  const char* binary = strchr("kmgtp", suffix);
  bool fits = true;
  if (suffix == '\0') {
  } else if (decimal) {
    if (end[1] != '\0') return arg_invalid;
    fits = reference_scale(&value, 1000, decimal - "KMGTP" + 1, max);
  } else if (binary) {
    if (end[1] != '\0') return arg_invalid;
    fits = reference_scale(&value, 1024, binary - "kmgtp" + 1, max);
  } else if (strchr("EeBb", suffix)) {
    uint64_t exponent = 0;
    if (int code = reference_exponent(end + 1, &exponent)) return code;
    fits = reference_scale(&value, suffix == 'E' || suffix == 'e' ? 10 : 2, exponent, max);
  } else {
    return arg_invalid;
  }
  if (!fits || value < min) return arg_out_of_range;
  *result = value;
  return arg_accepted;
}

uint64_t read_u64(const uint8_t* bytes) {
  uint64_t value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  value_range range;
  const uint8_t selector = data[0];
  data++, size--;
  if (selector < 128) {
    range = program_ranges[selector % (sizeof program_ranges / sizeof program_ranges[0])];
  } else {
    if (size < 16) return 0;
    range = {read_u64(data), read_u64(data + 8)};
    data += 16, size -= 16;
  }
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

  constexpr uint64_t untouched = 0x5a5a5a5a5a5a5a5aull;
  uint64_t value = untouched, expected = untouched;
  int code = parse_u64_arg(&value, text.c_str(), range.min, range.max);
  int expected_code = reference_parse(text.c_str(), range.min, range.max, &expected);
  if (code != expected_code || value != expected) {
    fprintf(stderr, "parse_u64_arg(\"%s\", %llu, %llu): %d %llu, reference %d %llu\n", text.c_str(),
            (unsigned long long)range.min, (unsigned long long)range.max, code, (unsigned long long)value,
            expected_code, (unsigned long long)expected);
    abort();
  }
  if (code == arg_accepted && (value < range.min || value > range.max)) abort();

  // The 32-bit form is the 64-bit one with the range widened.
  if (range.max <= UINT32_MAX) {
    uint32_t narrow = 0x5a5a5a5au;
    int narrow_code = parse_u32_arg(&narrow, text.c_str(), static_cast<uint32_t>(range.min),
                                    static_cast<uint32_t>(range.max));
    uint32_t narrow_expected = code == arg_accepted ? static_cast<uint32_t>(value) : 0x5a5a5a5au;
    if (range.min <= range.max && (narrow_code != code || narrow != narrow_expected)) {
      fprintf(stderr, "parse_u32_arg(\"%s\") disagrees with parse_u64_arg\n", text.c_str());
      abort();
    }
  }
  return 0;
}

/*
 * Holds the number parsers to hand-worked tables and to two slow references fed with random texts,
 * then checks the string copy and the allocators that exit on failure. A parser answers 0 for a
 * stored value, -1 for a text outside the grammar, -2 for a value or exponent out of range and -4
 * for a decimal that is not whole. The output may change only with code 0, so the parser tests
 * preset it with a marker and look at it after each call. The random tests build a text from known
 * parts and give the same parts to the reference, which never sees the text. Their seeds are
 * fixed, so a failing round comes back on the next run.
 */
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "base/allocation.h"
#include "base/numeric_args.h"

// Lets the death tests see the allocator fail instead of the address
// sanitizer stopping the program on a huge request.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

constexpr uint64_t u64_max = UINT64_MAX;
// A limit well inside 64 bits, so that a value refused for passing max can be told from one that
// overflows the type.
constexpr uint64_t two_62 = uint64_t{1} << 62;
// Preset in the output before a call; finding it there afterwards shows that a refused text stored
// nothing.
constexpr uint64_t untouched = 0xdeadbeefcafef00dull;

// One text with its inclusive range and the answer due. Small suffix letters scale by powers of
// 1024 and capitals by powers of 1000, so 4k is 4096 and 4K is 4000; e takes a power of ten and b
// a power of two, so 1e9 is 1000000000 and 1b10 is 1024.
struct numeric_case {
  const char* text;
  uint64_t min;
  uint64_t max;
  int code;
  uint64_t value;  // meaningful when code is 0
};

// Expected answers worked out by hand from the grammar: strtoull/strtoul
// with base 0, then the suffix, then the scaling and the range.
const numeric_case numeric_cases[] = {
    {"4k", 0, u64_max, 0, 4096},
    {"4K", 0, u64_max, 0, 4000},
    {"3m", 0, u64_max, 0, 3145728},
    {"1g", 0, u64_max, 0, 1073741824},
    {"1t", 0, u64_max, 0, 1099511627776},
    {"1p", 0, u64_max, 0, 1125899906842624},
    {"2M", 0, u64_max, 0, 2000000},
    {"2G", 0, u64_max, 0, 2000000000},
    {"2T", 0, u64_max, 0, 2000000000000},
    {"2P", 0, u64_max, 0, 2000000000000000},
    {"1e9", 0, u64_max, 0, 1000000000},
    {"1E9", 0, u64_max, 0, 1000000000},
    {"1b10", 0, u64_max, 0, 1024},
    {"1B10", 0, u64_max, 0, 1024},
    {"0x100", 0, u64_max, 0, 256},
    {"0X100", 0, u64_max, 0, 256},
    {"0x1e5", 0, u64_max, 0, 485},  // e and b are hex digits here
    {"0x1b", 0, u64_max, 0, 27},
    {"010", 0, u64_max, 0, 8},
    {"09", 0, u64_max, -1, 0},
    {"1e010", 0, u64_max, 0, 100000000},  // octal exponent
    {"1e0x10", 0, u64_max, 0, 10000000000000000},
    {"1e", 0, u64_max, 0, 1},
    {"5e", 0, u64_max, 0, 5},
    {"5b", 0, u64_max, 0, 5},
    {"3e+2", 0, u64_max, 0, 300},
    {"3e 2", 0, u64_max, 0, 300},  // strtoul skips blanks before the exponent
    {"", 0, u64_max, 0, 0},
    {"K", 0, u64_max, 0, 0},
    {"e5", 0, u64_max, 0, 0},
    {" 5", 0, u64_max, 0, 5},
    {"\t+5", 0, u64_max, 0, 5},
    {"5 ", 0, u64_max, -1, 0},
    {"   ", 0, u64_max, -1, 0},
    {"1KB", 0, u64_max, -1, 0},
    {"1kb", 0, u64_max, -1, 0},
    {"1.5K", 0, u64_max, -1, 0},  // a mantissa needs an exponent
    {"2^62", 0, u64_max, -1, 0},
    {"1E3x", 0, u64_max, -1, 0},
    {"1b3 ", 0, u64_max, -1, 0},
    {"0x", 0, u64_max, -1, 0},
    {"12x", 0, u64_max, -1, 0},
    {"-1", 0, u64_max, 0, u64_max},
    {"-1", 0, two_62, -2, 0},
    {"-0", 0, u64_max, 0, 0},
    {"18446744073709551615", 0, u64_max, 0, u64_max},
    {"18446744073709551616", 0, u64_max, -2, 0},
    {"99999999999999999999x", 0, u64_max, -2, 0},  // size before suffix
    {"18446744073709551615K", 0, u64_max, -2, 0},
    {"16383p", 0, u64_max, 0, 16383ull << 50},
    {"16384p", 0, u64_max, -2, 0},
    {"18446744073709551P", 0, u64_max, -2, 0},
    {"18446P", 0, u64_max, 0, 18446000000000000000ull},
    {"18447P", 0, u64_max, -2, 0},
    {"1e19", 0, u64_max, 0, 10000000000000000000ull},
    {"1e20", 0, u64_max, -2, 0},
    {"1b63", 0, u64_max, 0, uint64_t{1} << 63},
    {"1b64", 0, u64_max, -2, 0},
    {"4611686018427387904", 0, two_62, 0, two_62},
    {"4611686018427387905", 0, two_62, -2, 0},
    {"4611686018427387K", 0, two_62, 0, 4611686018427387000ull},
    {"4611686018427388K", 0, two_62, -2, 0},
    {"4096p", 0, two_62, 0, two_62},
    {"4097p", 0, two_62, -2, 0},
    {"1b62", 0, two_62, 0, two_62},
    {"1b63", 0, two_62, -2, 0},
    {"2b61", 0, two_62, 0, two_62},
    {"2", 3, u64_max, -2, 0},
    {"0k", 3, u64_max, -2, 0},
    {"3", 3, u64_max, 0, 3},
    {"1k", 1025, u64_max, -2, 0},  // min is tested after scaling
    {"1k", 1024, 1024, 0, 1024},
    {"0e4294967295", 0, u64_max, 0, 0},  // 0 stays 0 however large the exponent
    {"0b4294967295", 1, u64_max, -2, 0},
    {"1e4294967296", 0, u64_max, -2, 0},
    {"1e4294967296x", 0, u64_max, -2, 0},  // exponent range before the stray character
    {"0e4294967296", 0, u64_max, -2, 0},
    {"1e99999999999999999999", 0, u64_max, -2, 0},
    {"1e-4294967295", 0, u64_max, 0, 10},  // the sign wraps modulo 2^32: exponent 1
    {"1e-4294967296", 0, u64_max, -2, 0},
    {"1e-1", 0, u64_max, -2, 0},  // exponent 2^32 - 1
    {"1e-", 0, u64_max, -1, 0},
    {"5", 6, 10, -2, 0},
    {"11", 6, 10, -2, 0},
    {"10", 6, 10, 0, 10},
    // Decimal mantissas: the value must be whole. Worked out by shifting
    // the decimal point by hand.
    {"1.5e6", 0, u64_max, 0, 1500000},
    {"2.5e12", 0, u64_max, 0, 2500000000000},
    {"2.5E12", 0, u64_max, 0, 2500000000000},
    {"1.e3", 0, u64_max, 0, 1000},
    {".5e1", 0, u64_max, 0, 5},
    {"0.001e3", 0, u64_max, 0, 1},
    {"012.5e1", 0, u64_max, 0, 125},  // decimal, not octal, before a point
    {"09.5e1", 0, u64_max, 0, 95},
    {"1.000000000000000000000000000e0", 0, u64_max, 0, 1},  // trailing zeros are not a fraction
    {"1.2e010", 0, u64_max, 0, 120000000},  // the exponent reads as after an integer: octal
    {"1.5e+3", 0, u64_max, 0, 1500},
    {" 1.5e3", 0, u64_max, 0, 1500},
    {"+1.5e3", 0, u64_max, 0, 1500},
    {"1.0e", 0, u64_max, 0, 1},  // an empty exponent is 0, as in 5e
    {"0.0e0", 0, u64_max, 0, 0},
    {"-0.0e0", 0, u64_max, 0, 0},
    {"0.0e4294967295", 0, u64_max, 0, 0},
    {"0.5e0", 1, u64_max, -4, 0},
    {"1.25e1", 0, u64_max, -4, 0},
    {"1.5e0", 0, u64_max, -4, 0},
    {"3.14159e2", 0, u64_max, -4, 0},
    {"1.5e-3", 0, u64_max, -2, 0},  // the exponent wraps modulo 2^32, as in 15e-3
    {"-1.5e3", 0, u64_max, -2, 0},
    {"1.5", 0, u64_max, -1, 0},
    {"1.5e6x", 0, u64_max, -1, 0},
    {"1.5e6 ", 0, u64_max, -1, 0},
    {"1.5 e6", 0, u64_max, -1, 0},
    {".e5", 0, u64_max, -1, 0},
    {"1..5e1", 0, u64_max, -1, 0},
    {"0x1.8e3", 0, u64_max, -1, 0},
    {"1.5b3", 0, u64_max, -1, 0},
    {"1.5e4294967296", 0, u64_max, -2, 0},
    {"1.8446744073709551615e19", 0, u64_max, 0, u64_max},
    {"1.8446744073709551616e19", 0, u64_max, -2, 0},
    {"18446744073709551615.0e0", 0, u64_max, 0, u64_max},
    {"184467440737095516150.0e-1", 0, u64_max, -2, 0},  // wrapped exponent
    {"4.611686018427387904e18", 0, two_62, 0, two_62},
    {"4.611686018427387905e18", 0, two_62, -2, 0},
    {"1.5e3", 1501, u64_max, -2, 0},
    {"1.5e3", 0, 1499, -2, 0},
    {"1.5e3", 1500, 1500, 0, 1500},
};

TEST(parse_u64_arg, table_of_texts) {
  for (const numeric_case& c : numeric_cases) {
    uint64_t value = untouched;
    int code = parse_u64_arg(&value, c.text, c.min, c.max);
    EXPECT_EQ(code, c.code) << "text \"" << c.text << "\" range " << c.min << ".." << c.max;
    // On a refusal the marker is expected, not the row's 0, which only fills the field.
    EXPECT_EQ(value, c.code == 0 ? c.value : untouched) << "text \"" << c.text << "\"";
  }
}

// The range has to be tested on the 64-bit value, before it is narrowed: 4294967296 cut to 32 bits
// would be 0 and would pass the range 0 to UINT32_MAX.
TEST(parse_u32_arg, widens_the_range_and_narrows_the_value) {
  struct u32_case {
    const char* text;
    uint32_t min, max;
    int code;
    uint32_t value;
  };
  const u32_case cases[] = {
      {"4294967295", 0, UINT32_MAX, 0, UINT32_MAX},
      {"4294967296", 0, UINT32_MAX, -2, 0},
      {"4g", 0, UINT32_MAX, -2, 0},
      {"3g", 0, UINT32_MAX, 0, 3221225472u},
      {"-1", 0, UINT32_MAX, -2, 0},  // 2^64 - 1, not 2^32 - 1
      {"2147483648", 3, 2147483648u, 0, 2147483648u},
      {"2b31", 3, 2147483648u, -2, 0},
      {"0", 1, 32, -2, 0},
      {"33", 1, 32, -2, 0},
      {"x", 1, 32, -1, 0},
      {"128m", 1024, 134217728, 0, 134217728},
      {"1.6e1", 1, 32, 0, 16},
      {"4.294967296e9", 0, UINT32_MAX, -2, 0},
      {"3.5e0", 1, 32, -4, 0},
  };
  for (const u32_case& c : cases) {
    uint32_t value = 0xabcdef01u;
    EXPECT_EQ(parse_u32_arg(&value, c.text, c.min, c.max), c.code) << "text \"" << c.text << "\"";
    EXPECT_EQ(value, c.code == 0 ? c.value : 0xabcdef01u) << "text \"" << c.text << "\"";
  }
}

// Slow reference for value * multiplier against [min, max]: 128-bit
// products, stopped as soon as they pass max.
int reference_scale(uint64_t value, bool decimal, uint32_t exponent, uint64_t min, uint64_t max, uint64_t* result) {
  // Scaling never makes a value smaller, so one already above max is lost. This also covers
  // exponent 0, where the loop does not run.
  if (value > max) return -2;
  unsigned __int128 product = value;
  // The product is at most max, below 2^64, before each step, so ten times it fits easily in 128
  // bits. A value other than 0 passes max within 64 steps; 0 would never pass it, and the test for
  // 0 spares up to 2^32 - 1 idle rounds.
  for (uint32_t i = 0; i < exponent && product != 0; i++) {
    product *= decimal ? 10 : 2;
    if (product > max) return -2;
  }
  // The lower bound is tested on the scaled value: 1k with min 1024 passes, though the 1 alone
  // would not.
  if (product < min) return -2;
  *result = static_cast<uint64_t>(product);
  return 0;
}

// Draws the width first, 0 to 64 bits, then keeps that many top bits, so small numbers come up as
// often as huge ones; a plain 64-bit draw would nearly always be close to the upper limit. Width 0
// is set apart because a shift by 64 is undefined.
uint64_t random_bits(std::mt19937_64& random) {
  unsigned width = random() % 65;
  return width == 0 ? 0 : random() >> (64 - width);
}

// Writes the value in decimal (form 0), hexadecimal (1) or octal (2): 8 becomes 8, 0x8 or 010. Any
// other form would leave the buffer unfilled. The longest text, octal, has 23 characters, so 40
// bytes are ample.
std::string number_text(uint64_t value, unsigned form) {
  char buffer[40];
  if (form == 0) snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  if (form == 1) snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
  if (form == 2) snprintf(buffer, sizeof buffer, "0%" PRIo64, value);
  return buffer;
}

TEST(parse_u64_arg, random_suffixed_texts_match_a_128_bit_reference) {
  const uint64_t seed = 20261222;
  std::mt19937_64 random(seed);
  std::printf("seed %" PRIu64 "\n", seed);
  // The order matters: the scaling below is worked out from a letter's place, five capitals first
  // and then the five small letters. The 14 in the draw is the length of this string.
  const char letters[] = "KMGTPkmgtpEeBb";
  for (int round = 0; round < 20000; round++) {
    uint64_t value = random_bits(random);
    uint64_t max = random() % 4 == 0 ? u64_max : random_bits(random);
    // A min above max can come up; then no value fits, and both sides must answer -2.
    uint64_t min = random() % 3 == 0 ? random_bits(random) % 4096 : 0;
    char letter = letters[random() % 14];
    bool exponent_letter = strchr("EeBb", letter) != nullptr;
    // After hex digits E, e, B and b would be read as digits themselves.
    unsigned form = exponent_letter ? (random() % 2 ? 0 : 2) : random() % 3;
    std::string text = number_text(value, form) + letter;

    bool decimal = strchr("KMGTPEe", letter) != nullptr;
    uint32_t exponent = 0;
    if (exponent_letter) {
      // Most exponents stay below 70, around the point where powers of two leave 64 bits; one in
      // eight is drawn from the whole 32-bit range.
      exponent = random() % 8 == 0 ? static_cast<uint32_t>(random()) : random() % 70;
      // Hexadecimal is allowed here, unlike before the letter, because nothing follows the
      // exponent that could be read as one more digit.
      text += number_text(exponent, random() % 3);
    } else {
      unsigned place = strchr(letters, letter) - letters;
      // M is at place 1 and gives 3 * 2 = 6, so 10^6; m is at place 6 and gives 10 * 2 = 20, so
      // 2^20.
      exponent = decimal ? 3 * (place + 1) : 10 * (place - 4);
    }

    uint64_t expected = 0;
    int expected_code = reference_scale(value, decimal, exponent, min, max, &expected);
    uint64_t parsed = untouched;
    int code = parse_u64_arg(&parsed, text.c_str(), min, max);
    // ASSERT ends the test at the first mismatch, and the message holds the text and range needed
    // to repeat it by hand.
    ASSERT_EQ(code, expected_code) << "text " << text << " range " << min << ".." << max;
    ASSERT_EQ(parsed, code == 0 ? expected : untouched) << "text " << text;
  }
}

// Slow reference for a decimal mantissa: writes out the digits with the
// point moved exponent places to the right, then reads the whole part
// and checks that nothing but zeros is left after the point.
int reference_mantissa(const std::string& integer, const std::string& fraction, uint32_t exponent, uint64_t min,
                       uint64_t max, uint64_t* result) {
  // For 1.5e3 the digits are 15 with the point after the first; two zeros are added and the point
  // moves to place 4, which reads 1500. For 1.25e1 the point moves to place 2 and leaves a 5
  // behind it, so the answer is -4.
  std::string digits = integer + fraction;
  size_t point = integer.size();
  // Zero is settled before the exponent is looked at, since 0.0e4294967295 is still 0 and must not
  // be refused as too large.
  bool zero = digits.find_first_not_of('0') == std::string::npos;
  if (zero) {
    if (min > 0) return -2;
    *result = 0;
    return 0;
  }
  // More than 40 places past the digits would be far beyond 2^64.
  if (exponent > fraction.size() + 40) return -2;
  // Pads only as far as the moved point needs, so that the point never lies past the end of the
  // digits. The check above keeps this to 40 zeros at most.
  digits.append(exponent > fraction.size() ? exponent - fraction.size() : 0, '0');
  point += exponent;
  // Comes before the range check: 0.5e0 with min 1 is -4, not -2.
  if (digits.find_first_not_of('0', point) != std::string::npos) return -4;
  unsigned __int128 value = 0;
  for (size_t i = 0; i < point; i++) {
    // The value is at most max before each digit, so this step cannot overflow 128 bits.
    value = value * 10 + (digits[i] - '0');
    if (value > max) return -2;
  }
  if (value < min) return -2;
  *result = static_cast<uint64_t>(value);
  return 0;
}

TEST(parse_u64_arg, random_decimal_mantissas_match_a_digit_shifting_reference) {
  const uint64_t seed = 20261223;
  std::mt19937_64 random(seed);
  std::printf("seed %" PRIu64 "\n", seed);
  for (int round = 0; round < 20000; round++) {
    // Gives 0 to longest random digits, then at times up to five zeros behind and up to three in
    // front. The run may be empty, which yields texts such as 5.e1 and .5e1.
    auto digit_run = [&](unsigned longest) {
      std::string run(random() % (longest + 1), '0');
      for (char& c : run) c = static_cast<char>('0' + random() % 10);
      // Runs of zeros at either end are where the value's edge cases lie.
      if (random() % 3 == 0) run.append(random() % 6, '0');
      if (random() % 3 == 0) run.insert(0, random() % 4, '0');
      return run;
    };
    std::string integer = digit_run(12), fraction = digit_run(12);
    // A point with no digit on either side is a grammar error, -1, which the reference never
    // returns, so at least one digit is made sure of.
    if (integer.empty() && fraction.empty()) integer.push_back('7');
    uint32_t exponent = random() % 8 == 0 ? static_cast<uint32_t>(random()) : random() % 30;
    uint64_t max = random() % 4 == 0 ? u64_max : random_bits(random);
    uint64_t min = random() % 3 == 0 ? random_bits(random) % 100000 : 0;
    std::string text = integer;
    text += '.';
    text += fraction;
    text += random() % 2 ? 'e' : 'E';
    // Written in plain decimal, because a leading 0 would make the parser read the exponent as
    // octal.
    text += std::to_string(exponent);

    uint64_t expected = 0;
    int expected_code = reference_mantissa(integer, fraction, exponent, min, max, &expected);
    uint64_t parsed = untouched;
    int code = parse_u64_arg(&parsed, text.c_str(), min, max);
    ASSERT_EQ(code, expected_code) << "text " << text << " range " << min << ".." << max;
    ASSERT_EQ(parsed, code == 0 ? expected : untouched) << "text " << text;
  }
}

TEST(copy_string, copies_the_text_and_passes_none_through) {
  EXPECT_EQ(copy_string(nullptr), nullptr);
  char original[] = "factors file.txt";
  char* copy = copy_string(original);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, original);
  // Changing the original shows that the copy has storage of its own; the caller releases it with
  // free.
  original[0] = 'X';
  EXPECT_STREQ(copy, "factors file.txt");
  free(copy);
  char* empty = copy_string("");
  // EXPECT_STREQ tells a null pointer from an empty text, so this also requires a real string for
  // empty input.
  EXPECT_STREQ(empty, "");
  free(empty);
}

TEST(allocation, grows_a_block_and_keeps_its_contents) {
  auto* block = static_cast<unsigned char*>(alloc_or_die(16));
  for (int i = 0; i < 16; i++) block[i] = static_cast<unsigned char>(i);
  // The block may move when it grows, so the old pointer is overwritten with the result and only
  // the new one is freed.
  block = static_cast<unsigned char*>(realloc_or_die(block, 1 << 20));
  for (int i = 0; i < 16; i++) EXPECT_EQ(block[i], i);
  free(block);
  void* fresh = realloc_or_die(nullptr, 8);  // no block yet: a new one
  EXPECT_NE(fresh, nullptr);
  free(fresh);
}

TEST(allocation_death, failure_prints_the_system_error_and_exits_with_1) {
  // In this style the child process runs the test program afresh instead of going on from a bare
  // fork, which is the sounder choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef _WIN32
  // GoogleTest's own regular expressions on Windows know no groups.
  const char* const malloc_line = "malloc: \\S", *const realloc_line = "realloc: \\S";
#else
  // Other output may come before the line, but it must start a line of its own, carry some error
  // text and end the output.
  const char* const malloc_line = "(^|\n)malloc: [^\n]+\n$", *const realloc_line = "(^|\n)realloc: [^\n]+\n$";
#endif
  // No system can meet a request for half the address space. The call runs in a child process, so
  // its exit leaves the test program running.
  EXPECT_EXIT(alloc_or_die(SIZE_MAX / 2), testing::ExitedWithCode(1), malloc_line);
  EXPECT_EXIT(realloc_or_die(nullptr, SIZE_MAX / 2), testing::ExitedWithCode(1), realloc_line);
}

}  // namespace

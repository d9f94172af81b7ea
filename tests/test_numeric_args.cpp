/*
 * Checks the parsers for numeric arguments, then the string copy and the allocators. parse_u64_arg
 * and parse_u32_arg return 0 and store the value, or leave the destination alone and return -1 for
 * text outside the grammar or -2 for a number out of range. A table with answers worked by hand
 * covers the grammar's edges, and random texts are compared with a slow 128-bit calculation. The
 * last tests cover who owns a copied string and the exit when memory cannot be had.
 */
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "driver/numeric_args.h"

// Lets the death tests see the allocator fail instead of the address
// sanitizer stopping the program on a huge request.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

constexpr uint64_t u64_max = UINT64_MAX;
// A limit below 2^64, so a result can exceed max without overflowing: 4097p is 4097 * 2^50, just
// over 2^62 yet well within 64 bits.
constexpr uint64_t two_62 = uint64_t{1} << 62;
constexpr uint64_t untouched = 0xdeadbeefcafef00dull;

// A lower-case size suffix is a power of 1024 and an upper-case one a power of 1000, so 4k is 4096
// and 4K is 4000. E and B, in either case, scale by 10 or 2 to the exponent that follows, so 1b10
// is 1024.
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
    {"1.5K", 0, u64_max, -1, 0},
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
};

TEST(parse_u64_arg, table_of_texts) {
  for (const numeric_case& c : numeric_cases) {
    uint64_t value = untouched;
    int code = parse_u64_arg(&value, c.text, c.min, c.max);
    EXPECT_EQ(code, c.code) << "text \"" << c.text << "\" range " << c.min << ".." << c.max;
    EXPECT_EQ(value, c.code == 0 ? c.value : untouched) << "text \"" << c.text << "\"";
  }
}

// The full 64-bit result has to be tested against the range before it is narrowed: 4g is 2^32,
// whose low 32 bits are 0, and 0 would pass for 0..UINT32_MAX.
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
  if (value > max) return -2;
  unsigned __int128 product = value;
  // The stop at 0 is needed because 0 never passes max and the exponent can be close to 2^32. Any
  // other product at least doubles each time and leaves the loop within 64 steps. It is at most
  // max before a step, so ten times it fits in 128 bits.
  for (uint32_t i = 0; i < exponent && product != 0; i++) {
    product *= decimal ? 10 : 2;
    if (product > max) return -2;
  }
  if (product < min) return -2;
  *result = static_cast<uint64_t>(product);
  return 0;
}

// Picks the width first, from 0 to 64 bits, so short numbers come up as often as long ones. Width
// 3, for example, keeps the top three bits and gives 0 to 7.
uint64_t random_bits(std::mt19937_64& random) {
  unsigned width = random() % 65;
  // Width 0 is handled apart because shifting a 64-bit value by 64 is undefined.
  return width == 0 ? 0 : random() >> (64 - width);
}

// Writes value in decimal, hex or octal for form 0, 1 or 2, and form must be one of these. Parsing
// with base 0 tells them apart by the prefix. The longest text, 22 octal digits after the leading
// 0, fits the buffer.
std::string number_text(uint64_t value, unsigned form) {
  char buffer[40];
  if (form == 0) snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  if (form == 1) snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
  if (form == 2) snprintf(buffer, sizeof buffer, "0%" PRIo64, value);
  return buffer;
}

TEST(parse_u64_arg, random_suffixed_texts_match_a_128_bit_reference) {
  // Fixed, so each run tries the same texts and a mismatch can be repeated.
  const uint64_t seed = 20261222;
  std::mt19937_64 random(seed);
  std::printf("seed %" PRIu64 "\n", seed);
  // The order carries meaning: places 0 to 4 are powers of 1000, 5 to 9 powers of 1024, and the
  // exponent letters come last. The arithmetic on place below depends on it.
  const char letters[] = "KMGTPkmgtpEeBb";
  for (int round = 0; round < 20000; round++) {
    uint64_t value = random_bits(random);
    uint64_t max = random() % 4 == 0 ? u64_max : random_bits(random);
    uint64_t min = random() % 3 == 0 ? random_bits(random) % 4096 : 0;
    char letter = letters[random() % 14];
    bool exponent_letter = strchr("EeBb", letter) != nullptr;
    // After hex digits E, e, B and b would be read as digits themselves.
    unsigned form = exponent_letter ? (random() % 2 ? 0 : 2) : random() % 3;
    std::string text = number_text(value, form) + letter;

    bool decimal = strchr("KMGTPEe", letter) != nullptr;
    uint32_t exponent = 0;
    if (exponent_letter) {
      // Mostly 0 to 69, around the point where 2^64 is passed; one time in eight any 32-bit value,
      // to try very large exponents.
      exponent = random() % 8 == 0 ? static_cast<uint32_t>(random()) : random() % 70;
      text += number_text(exponent, random() % 3);
    } else {
      unsigned place = strchr(letters, letter) - letters;
      // M at place 1 gives 3 * 2 = 6, for 10^6; m at place 6 gives 10 * 2 = 20, for 2^20.
      exponent = decimal ? 3 * (place + 1) : 10 * (place - 4);
    }

    uint64_t expected = 0;
    int expected_code = reference_scale(value, decimal, exponent, min, max, &expected);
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
  // Changing the source afterwards shows that the copy has memory of its own, which the caller
  // releases with free.
  original[0] = 'X';
  EXPECT_STREQ(copy, "factors file.txt");
  free(copy);
  char* empty = copy_string("");
  EXPECT_STREQ(empty, "");
  free(empty);
}

TEST(allocation, grows_a_block_and_keeps_its_contents) {
  auto* block = static_cast<unsigned char*>(alloc_or_die(16));
  for (int i = 0; i < 16; i++) block[i] = static_cast<unsigned char>(i);
  // The block may move as it grows, so the result replaces the old pointer, which must not be used
  // again.
  block = static_cast<unsigned char*>(realloc_or_die(block, 1 << 20));
  for (int i = 0; i < 16; i++) EXPECT_EQ(block[i], i);
  free(block);
  void* fresh = realloc_or_die(nullptr, 8);  // no block yet: a new one
  EXPECT_NE(fresh, nullptr);
  free(fresh);
}

TEST(allocation_death, failure_prints_the_system_error_and_exits_with_1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Half the address space cannot be supplied, so the request fails. The pattern lets other output
  // come first but wants the system's error as the last line.
  EXPECT_EXIT(alloc_or_die(SIZE_MAX / 2), testing::ExitedWithCode(1), "(^|\n)malloc: [^\n]+\n$");
  EXPECT_EXIT(realloc_or_die(nullptr, SIZE_MAX / 2), testing::ExitedWithCode(1), "(^|\n)realloc: [^\n]+\n$");
}

}  // namespace

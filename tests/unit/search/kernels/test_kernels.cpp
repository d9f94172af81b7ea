// The residue kernels in both forms against a slow unsigned __int128
// reference, the edge cases of the walk, the x87 environment they leave
// behind and concurrent calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "primes/prime_table.h"
#include "search/kernels/kernel_sse2.h"
#include "search/kernels/kernel_x87.h"
#include "search/kernels/kernels.h"
#include "support/prime_reference.h"

namespace {

// Each TEST_P below reads one of these through GetParam, so both forms face the same inputs and
// the same expected values.
struct kernel_forms {
  const char* name;
  factorial_kernel_fn factorial;
  primorial_kernel_fn primorial;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const kernel_forms& forms, std::ostream* out) { *out << forms.name; }

const kernel_forms all_forms[] = {
    {"x87", factorial_kernel_x87, primorial_kernel_x87},
    {"sse2", factorial_kernel_sse2, primorial_kernel_sse2},
};

// Four 64-bit values, one per lane, used for moduli and for residues alike. Aligned SSE2 loads and
// stores need the 16-byte alignment.
struct alignas(16) lanes {
  uint64_t v[4];
};

// With r = n! mod p, r == 1 means p divides n! - 1 and r == p - 1 means p divides n! + 1. The same
// holds for n#.
bool is_hit(uint64_t r, uint64_t p) { return r == 1 || r == p - 1; }

// The residues passed in stand for start! mod p. The multiplication comes before the test against
// end, so one step runs even when end <= start, and the start residue itself is never tested. With
// start 2, residue 2 and modulus 5, the first step gives 2 * 3 = 6 = 1 mod 5 and returns 3. A
// return of 0 means no lane hit.
uint32_t reference_factorial(uint32_t start, uint32_t end, const lanes& residues, const lanes& primes) {
  uint64_t r[4] = {residues.v[0], residues.v[1], residues.v[2], residues.v[3]};
  uint32_t n = start;
  do {
    ++n;
    bool hit = false;
    for (int i = 0; i < 4; ++i) {
      r[i] = reference_mul_mod(r[i], n, primes.v[i]);
      hit = hit || is_hit(r[i], primes.v[i]);
    }
    if (hit) return n;
  } while (n < end);
  return 0;
}

// The residues begin at 2, which is 2#, so the multipliers of a true primorial walk begin at 3.
// The loop has no length to go by: it stops at a hit or at the first entry above end, and the
// table must hold one of these. If the first entry is already above end, no step is taken and the
// result is 0, unlike in the factorial walk.
uint32_t reference_primorial(const uint32_t* position, const lanes& primes, uint32_t end) {
  uint64_t r[4] = {2, 2, 2, 2};
  for (; *position <= end; ++position) {
    bool hit = false;
    for (int i = 0; i < 4; ++i) {
      r[i] = reference_mul_mod(r[i], *position, primes.v[i]);
      hit = hit || is_hit(r[i], primes.v[i]);
    }
    if (hit) return *position;
  }
  return 0;
}

// The inverse of a modulo an odd m, or 0 when they share a factor.
uint64_t inverse_mod(uint64_t a, uint64_t m) {
  // Extended Euclid: r0 = t0 * a and r1 = t1 * a hold mod m after every round. The t values change
  // sign, hence the signed type. For a = 3 and m = 7 the remainders run 7, 3, 1, 0 and t0 ends at
  // -2, which the return lifts to 5; 3 * 5 = 15 = 1 mod 7.
  __int128 r0 = m, r1 = a % m, t0 = 0, t1 = 1;
  while (r1 != 0) {
    const __int128 q = r0 / r1;
    __int128 next = r0 - q * r1;
    r0 = r1, r1 = next;
    next = t0 - q * t1;
    t0 = t1, t1 = next;
  }
  // r0 is now the greatest common divisor. When a is a multiple of m the loop never runs and r0 is
  // still m, which gives 0 here too.
  if (r0 != 1) return 0;
  return static_cast<uint64_t>(t0 < 0 ? t0 + m : t0);
}

class kernels : public ::testing::TestWithParam<kernel_forms> {};

// The start is 2 in each case, so the test passes 2! = 2 as the residue of all lanes.
struct factorial_case {
  uint32_t start, end;
  lanes primes;
  uint32_t expected;
};

// Hand-checked: 3! = 6 is 1 mod 5 and -1 mod 7; 6! + 1 = 721 = 7 * 103.
const factorial_case factorial_cases[] = {
    {2, 10, {{5, 7, 11, 13}}, 3},
    {2, 10, {{101, 103, 107, 109}}, 6},
    {2, 6, {{101, 103, 107, 109}}, 6},
    {2, 5, {{101, 103, 107, 109}}, 0},
    // An end at or below the start still performs the step for start + 1.
    {2, 2, {{5, 7, 11, 13}}, 3},
    {2, 0, {{5, 7, 11, 13}}, 3},
    {2, 2, {{101, 103, 107, 109}}, 0},
    {2, 1, {{101, 103, 107, 109}}, 0},
};

TEST_P(kernels, factorial_edge_cases) {
  for (const factorial_case& c : factorial_cases) {
    const lanes residues = {{2, 2, 2, 2}};
    EXPECT_EQ(GetParam().factorial(c.start, c.end, residues.v, c.primes.v), c.expected)
        << "start " << c.start << " end " << c.end << " p0 " << c.primes.v[0];
  }
  // (p - 2)! = 1 mod p (Wilson), so 997 hits at 995 at the latest; from
  // 995 on, no later hit can be missed before the residue turns 0 at 997.
  const lanes p997 = {{997, 997, 997, 997}}, twos = {{2, 2, 2, 2}};
  // The exact first hit is left open here, since a smaller n may hit before 995; only the bound
  // that Wilson's theorem gives is checked.
  const uint32_t first = GetParam().factorial(2, 2000, twos.v, p997.v);
  EXPECT_GT(first, 0u);
  EXPECT_LE(first, 995u);
  const uint64_t f994 = inverse_mod(995, 997);  // 994! mod 997, as 995! = 1
  const lanes at_994 = {{f994, f994, f994, f994}};
  // A single step decides this: 994! * 995 = 995! = 1 mod 997.
  EXPECT_EQ(GetParam().factorial(994, 2000, at_994.v, p997.v), 995u);
  const lanes at_996 = {{996, 996, 996, 996}};  // 996! = -1 mod 997
  // The start residue is p - 1 and would count as a hit if it were tested. The walk multiplies
  // first, reaches 0 at 997 and stays there, so the answer must be 0.
  EXPECT_EQ(GetParam().factorial(996, 2000, at_996.v, p997.v), 0u);
}

// The ends around 13 check that the bound is inclusive: with end 13 the multiplier 13 is still
// used, with end 12 the walk stops after 11. With end 2 not even the multiplier 3 is used.
struct primorial_case {
  lanes primes;
  uint32_t end;
  uint32_t expected;
};

// 13# + 1 = 30031 = 59 * 509; 5# = 30 is 1 mod 29 and -1 mod 31.
const primorial_case primorial_cases[] = {
    {{{59, 61, 67, 71}}, 100, 13}, {{{59, 61, 67, 71}}, 13, 13}, {{{59, 61, 67, 71}}, 12, 0},
    {{{59, 61, 67, 71}}, 2, 0},    {{{29, 31, 37, 41}}, 100, 5}, {{{31, 31, 31, 31}}, 100, 5},
};

TEST_P(kernels, primorial_edge_cases) {
  // The table has to be extended before current_prime_table() is read, because the kernel walks
  // its entries directly.
  prime_table_extend(1000);
  for (const primorial_case& c : primorial_cases) {
    EXPECT_EQ(GetParam().primorial(current_prime_table().primes, c.primes.v, c.end), c.expected)
        << "p0 " << c.primes.v[0] << " end " << c.end;
  }
}

TEST_P(kernels, leave_the_caller_arrays_alone) {
  const lanes primes = {{101, 103, 107, 109}}, residues = {{2, 2, 2, 2}};
  // The kernels get these copies, while the constants stay out of their reach for the comparison
  // at the end. A kernel that reduced or advanced its residues in place would change r.
  lanes p = primes, r = residues;
  prime_table_extend(1000);
  EXPECT_EQ(GetParam().factorial(2, 10, r.v, p.v), 6u);
  EXPECT_EQ(GetParam().primorial(current_prime_table().primes, p.v, 1000), reference_primorial(current_prime_table().primes, primes, 1000));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p.v[i], primes.v[i]);
    EXPECT_EQ(r.v[i], residues.v[i]);
  }
}

TEST_P(kernels, need_both_halves_of_a_residue_to_match) {
  // Residues equal to 1 or p - 1 in one 32-bit half only, reached at n = 3.
  const uint64_t p = (uint64_t{1} << 61) - 1;
  // With p - 1 = 0x1FFFFFFFFFFFFFFE, the first and last values have the low half of 1 but a
  // nonzero high half. The second has the low half of p - 1 only, the third its high half only. A
  // comparison that looked at one half would report each of them.
  const uint64_t near_misses[] = {(uint64_t{1} << 32) | 1, (p - 1) ^ (uint64_t{1} << 40), (p - 1) ^ 4,
                                  (uint64_t{7} << 50) | 1};
  // Multiplying a wanted value by the inverse of 3 gives the start residue that turns into that
  // value at the step n = 3, the only step these walks take.
  const uint64_t third = inverse_mod(3, p);
  lanes primes, residues;
  for (int i = 0; i < 4; ++i) primes.v[i] = p, residues.v[i] = reference_mul_mod(near_misses[i], third, p);
  EXPECT_EQ(GetParam().factorial(2, 3, residues.v, primes.v), 0u);
  // A real hit in any one lane still counts.
  for (int lane = 0; lane < 4; ++lane) {
    lanes with_hit = residues;
    // Even lanes reach 1 and odd lanes p - 1, while the other three lanes keep their near misses.
    with_hit.v[lane] = reference_mul_mod(lane % 2 ? p - 1 : 1, third, p);
    EXPECT_EQ(GetParam().factorial(2, 3, with_hit.v, primes.v), 3u) << "lane " << lane;
  }
}

// Moduli classes for the random batches.
enum class modulus_kind { small_prime, near_2_32, near_2_61, below_2_62, odd_composite };

// Returns an odd modulus of at least 3 and below 2^62. The draws around 2^32 fall on both sides of
// it, so moduli with an empty and with a nonzero high half both occur.
uint64_t random_modulus(std::mt19937_64& rng, modulus_kind kind) {
  auto next_prime = [](uint64_t n) {
    n |= 1;
    while (!reference_is_prime(n)) n += 2;
    return n;
  };
  switch (kind) {
    case modulus_kind::small_prime: return next_prime(3 + rng() % 300);
    case modulus_kind::near_2_32: return next_prime((uint64_t{1} << 32) - 5000 + rng() % 10000);
    case modulus_kind::near_2_61: return next_prime((uint64_t{1} << 61) - 5000 + rng() % 10000);
    case modulus_kind::below_2_62: {
      // This one searches downwards, since going up from just below 2^62 could leave the range.
      uint64_t n = ((uint64_t{1} << 62) - 1 - rng() % 20000) | 1;
      while (!reference_is_prime(n)) n -= 2;
      return n;
    }
    case modulus_kind::odd_composite: {
      // Spread over every size up to 2^62.
      for (;;) {
        const int bits = 2 + static_cast<int>(rng() % 61);
        // The shift keeps the given number of random bits, the low bit makes n odd and the top bit
        // fixes its size, so small sizes come up as often as large ones. Draws below 9 are
        // rejected, 9 being the smallest odd composite.
        const uint64_t n = ((rng() >> (64 - bits)) | 1) | (uint64_t{1} << (bits - 1));
        if (n >= 9 && n < (uint64_t{1} << 62) && !reference_is_prime(n)) return n;
      }
    }
  }
  return 3;
}

// A start residue that makes the walk from start reach target at multiplier
// hit_n, or a random one when the product is not invertible.
uint64_t residue_hitting(std::mt19937_64& rng, uint64_t p, uint32_t start, uint32_t hit_n) {
  uint64_t product = 1;
  // For p = 7, start = 2 and hit_n = 4 the product is 3 * 4 = 12 = 5 and its inverse is 3. From 3
  // the walk goes 3 * 3 = 2, then 2 * 4 = 1. An earlier hit remains possible, so callers take the
  // expected answer from the reference. When hit_n equals start the product is 1 and the start
  // residue itself is the target.
  for (uint32_t m = start + 1; m <= hit_n; ++m) product = reference_mul_mod(product, m, p);
  const uint64_t inverse = inverse_mod(product, p);
  if (inverse == 0) return rng() % p;
  return reference_mul_mod(rng() % 2 ? 1 : p - 1, inverse, p);
}

// The seed is fixed, so both forms see the same batches and a failure can be repeated.
uint32_t random_seed() {
  const uint32_t seed = 20261222;
  std::printf("kernel random batches: seed %u\n", seed);
  return seed;
}

TEST_P(kernels, factorial_matches_reference_on_random_batches) {
  std::mt19937_64 rng(random_seed());
  const modulus_kind kinds[] = {modulus_kind::small_prime, modulus_kind::near_2_32, modulus_kind::near_2_61,
                                modulus_kind::below_2_62, modulus_kind::odd_composite};
  int hits = 0, misses = 0;
  for (int batch = 0; batch < 3000; ++batch) {
    lanes primes, residues;
    const uint32_t start = 2 + static_cast<uint32_t>(rng() % 1000);
    // The end can equal the start, which exercises the one step that is performed regardless.
    const uint32_t end = start + static_cast<uint32_t>(rng() % 400);
    for (int i = 0; i < 4; ++i) {
      primes.v[i] = random_modulus(rng, kinds[rng() % 5]);
      // Residues stay below their modulus. Every fourth batch starts its lanes from 2, as a walk
      // from 2! would.
      residues.v[i] = batch % 4 == 0 ? 2 % primes.v[i] : rng() % primes.v[i];
      // Aim some lanes at the first step, the last, inside the walk and one past its end.
      const uint32_t aims[] = {start + 1, end, start + 1 + static_cast<uint32_t>(rng() % (end - start + 1)), end + 1};
      if (rng() % 3 == 0) residues.v[i] = residue_hitting(rng, primes.v[i], start, aims[rng() % 4]);
    }
    // Two lanes with the same modulus and residue hit at the same step, so this covers several
    // lanes reporting at once.
    if (batch % 5 == 0) {  // repeated lanes
      primes.v[2] = primes.v[0], residues.v[2] = residues.v[0];
      primes.v[3] = primes.v[1], residues.v[3] = residues.v[1];
    }
    const uint32_t expected = reference_factorial(start, end, residues, primes);
    (expected ? hits : misses)++;
    ASSERT_EQ(GetParam().factorial(start, end, residues.v, primes.v), expected)
        << "batch " << batch << " start " << start << " end " << end << " primes " << primes.v[0] << " "
        << primes.v[1] << " " << primes.v[2] << " " << primes.v[3] << " residues " << residues.v[0] << " "
        << residues.v[1] << " " << residues.v[2] << " " << residues.v[3];
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(hits, 500);
  EXPECT_GT(misses, 500);
}

TEST_P(kernels, factorial_finds_terms_that_are_the_modulus) {
  // p = n! + 1 and n! - 1 (odd, below 2^62 up to n = 20) first hit at n
  // itself: below it the residue k! lies strictly between 1 and p - 1.
  uint64_t f = 2;
  for (uint32_t n = 3; n <= 20; ++n) {
    f *= n;
    for (uint64_t p : {f + 1, f - 1}) {
      const lanes primes = {{p, p, p, p}}, twos = {{2, 2, 2, 2}};
      EXPECT_EQ(GetParam().factorial(2, 100, twos.v, primes.v), n) << "p " << p;
      // Here p shares the walk with unrelated moduli that may hit before n, so the reference
      // supplies the answer.
      const lanes mixed = {{(uint64_t{1} << 61) - 1, p, 4611686018427387847u, 1000003}};
      EXPECT_EQ(GetParam().factorial(2, 100, twos.v, mixed.v), reference_factorial(2, 100, twos, mixed)) << "p " << p;
    }
  }
}

TEST_P(kernels, primorial_matches_reference) {
  std::mt19937_64 rng(random_seed());
  const std::vector<uint32_t> table = reference_prime_table(1000);
  const modulus_kind kinds[] = {modulus_kind::small_prime, modulus_kind::near_2_32, modulus_kind::near_2_61,
                                modulus_kind::below_2_62, modulus_kind::odd_composite};
  // q# + 1 and q# - 1 as moduli (q# < 2^62 up to q = 47) hit first at q.
  uint64_t primorial = 2;
  for (size_t x = 0; table[x] <= 47; ++x) {
    primorial *= table[x];
    for (uint64_t p : {primorial + 1, primorial - 1}) {
      if (p < 5) continue;
      // The lane with 7 hits at the first multiplier, 2 * 3 = 6 = 7 - 1, ahead of larger moduli.
      // The call with p in all lanes is the one that has to walk on to q.
      const lanes primes = {{random_modulus(rng, modulus_kind::near_2_61), p, p, 7}};
      EXPECT_EQ(GetParam().primorial(table.data(), primes.v, 1000), reference_primorial(table.data(), primes, 1000));
      const lanes alone = {{p, p, p, p}};
      EXPECT_EQ(GetParam().primorial(table.data(), alone.v, 1000), table[x]) << "p " << p;
    }
  }
  int hits = 0;
  for (int batch = 0; batch < 2000; ++batch) {
    lanes primes;
    for (int i = 0; i < 4; ++i) primes.v[i] = random_modulus(rng, kinds[rng() % 5]);
    if (batch % 5 == 0) primes.v[3] = primes.v[1];
    // The walk may begin at a later prime and still starts from residue 2. Its products are then
    // no primorials, but kernel and reference compute the same ones. An end below the first prime
    // gives an empty walk and 0.
    const uint32_t* position = table.data() + rng() % (table.size() - 1);
    const uint32_t end = static_cast<uint32_t>(rng() % 1100);
    const uint32_t expected = reference_primorial(position, primes, end);
    hits += expected != 0;
    ASSERT_EQ(GetParam().primorial(position, primes.v, end), expected)
        << "batch " << batch << " from " << *position << " end " << end << " primes " << primes.v[0] << " "
        << primes.v[1] << " " << primes.v[2] << " " << primes.v[3];
  }
  EXPECT_GT(hits, 200);
}

uint16_t read_control_word() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw) : : "memory");
  return cw;
}

void load_control_word(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw) : "memory"); }

// Tag word of the x87 environment: 0xFFFF when every register is empty.
uint16_t read_tag_word() {
  // The protected-mode environment takes 28 bytes, with the tag word at offset 8, low byte first.
  // fnstenv also masks all floating-point exceptions, so fldenv loads the stored state back at
  // once.
  unsigned char environment[28];
  asm volatile("fnstenv %0\n\tfldenv %0" : "=m"(environment) : : "memory");
  return static_cast<uint16_t>(environment[8] | environment[9] << 8);
}

TEST_P(kernels, restore_the_callers_x87_environment) {
  prime_table_extend(1000);
  const uint16_t original = read_control_word();
  // Single precision and rounding upward: a kernel that trusted the caller's
  // word would get wrong estimates and wrong residues for large p.
  const uint16_t unusual = static_cast<uint16_t>((original & ~0x0F00) | 0x0800);
  const lanes large = {{(uint64_t{1} << 61) - 1, 4611686018427387847u, 4294967311u, 2432902008176640001u}};
  const lanes twos = {{2, 2, 2, 2}}, small = {{101, 103, 107, 109}};
  // The references run before the control word changes, so their results cannot depend on it.
  const uint32_t large_expected = reference_factorial(2, 3000, twos, large);
  const uint32_t large_primorial = reference_primorial(current_prime_table().primes, large, 1000);
  load_control_word(unusual);
  // From here to the reload of the original word, results only go into locals. The assertions come
  // afterwards, so GoogleTest does not run under the unusual word. The three calls cover an early
  // hit, a long factorial walk and a primorial walk, each followed by its own reading.
  const uint32_t hit = GetParam().factorial(2, 10, twos.v, small.v);
  const uint16_t after_hit = read_control_word();
  const uint32_t walk = GetParam().factorial(2, 3000, twos.v, large.v);
  const uint16_t after_walk = read_control_word();
  const uint32_t primorial_walk = GetParam().primorial(current_prime_table().primes, large.v, 1000);
  const uint16_t after_primorial = read_control_word();
  const uint16_t tags = read_tag_word();
  load_control_word(original);
  EXPECT_EQ(hit, 6u);
  EXPECT_EQ(walk, large_expected);
  EXPECT_EQ(primorial_walk, large_primorial);
  EXPECT_EQ(after_hit, unusual);
  EXPECT_EQ(after_walk, unusual);
  EXPECT_EQ(after_primorial, unusual);
  EXPECT_EQ(tags, 0xFFFF) << "x87 registers left in use";
}

TEST_P(kernels, give_the_same_results_from_several_threads) {
  prime_table_extend(2000);
  std::mt19937_64 rng(random_seed());
  struct job {
    lanes primes, residues;
    uint32_t factorial_expected, primorial_expected;
  };
  std::vector<job> jobs(64);
  for (job& j : jobs) {
    for (int i = 0; i < 4; ++i) {
      j.primes.v[i] = random_modulus(rng, i % 2 ? modulus_kind::near_2_61 : modulus_kind::small_prime);
      // The aims run from 3 to 1502, so a few lie past the walk's end at 1500. For a small prime
      // at or below its aim the product is 0 and the residue is random instead.
      j.residues.v[i] = residue_hitting(rng, j.primes.v[i], 2, 3 + static_cast<uint32_t>(rng() % 1500));
    }
    j.factorial_expected = reference_factorial(2, 1500, j.residues, j.primes);
    j.primorial_expected = reference_primorial(current_prime_table().primes, j.primes, 2000);
  }
  const kernel_forms form = GetParam();
  // Each thread writes only its own element and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread index is captured by value because the loop changes it; the jobs and the table
    // are shared but only read.
    threads.emplace_back([&, t] {
      // Each thread keeps its own, different control word.
      const uint16_t mine = static_cast<uint16_t>((read_control_word() & ~0x0F00) | (t << 10));
      load_control_word(mine);
      for (int round = 0; round < 5; ++round) {
        for (const job& j : jobs) {
          failures[t] += form.factorial(2, 1500, j.residues.v, j.primes.v) != j.factorial_expected;
          failures[t] += form.primorial(current_prime_table().primes, j.primes.v, 2000) != j.primorial_expected;
        }
      }
      failures[t] += read_control_word() != mine;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(forms, kernels, ::testing::ValuesIn(all_forms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

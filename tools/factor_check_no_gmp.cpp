// The factor check without GMP, for the Windows build: every product is
// taken mod p in 64-bit Montgomery form, exact for every odd p below 2^64.
//
// Bounds: for odd p < 2^64 and a, b < p, t = a*b < p*2^64 fits in 128
// bits. With m = lo(t) * p^-1 mod 2^64, t - m*p is a multiple of 2^64 whose
// quotient hi(t) - hi(m*p) lies in (-p, p) (both high parts are below p),
// so one conditional addition of p brings it into [0, p): a*b/2^64 mod p.
// Sums a + b of two residues may pass 2^64 for p above 2^63; the carry is
// caught by the comparison with a.
#include "tools/factor_check.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/tool_common.h"

namespace {

std::atomic<uint64_t> lines_done{0};

struct montgomery {
  uint64_t p;
  uint64_t inverse;  // p^-1 mod 2^64
  uint64_t one;      // 2^64 mod p, the form of 1
  uint64_t square;   // 2^128 mod p, to bring a number into the form
};

montgomery montgomery_for(uint64_t p) {
  montgomery m;
  m.p = p;
  // Newton's iteration doubles the bits that are right; p * p = 1 mod 8
  // for odd p gives three to start from.
  uint64_t x = p;
  for (int i = 0; i < 5; i++) x *= 2 - p * x;
  m.inverse = x;
  m.one = uint64_t(((unsigned __int128)1 << 64) % p);
  m.square = uint64_t((unsigned __int128)m.one * m.one % p);
  return m;
}

inline uint64_t reduce(const montgomery& m, unsigned __int128 t) {
  const uint64_t low = uint64_t(t), high = uint64_t(t >> 64);
  const uint64_t q = low * m.inverse;
  const uint64_t qp_high = uint64_t(((unsigned __int128)q * m.p) >> 64);
  return high >= qp_high ? high - qp_high : high - qp_high + m.p;
}

inline uint64_t multiply(const montgomery& m, uint64_t a, uint64_t b) {
  return reduce(m, (unsigned __int128)a * b);
}

inline uint64_t add(const montgomery& m, uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a || sum >= m.p ? sum - m.p : sum;
}

inline uint64_t to_form(const montgomery& m, uint64_t x) { return multiply(m, x % m.p, m.square); }
inline uint64_t from_form(const montgomery& m, uint64_t x) { return reduce(m, x); }

uint64_t power(const montgomery& m, uint64_t base, uint64_t exponent) {
  uint64_t result = m.one;
  for (; exponent; exponent >>= 1) {
    if (exponent & 1) result = multiply(m, result, base);
    base = multiply(m, base, base);
  }
  return result;
}

// Deterministic below 2^64 with the first twelve primes as bases.
bool is_prime_u64(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t q : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37})
    if (n % q == 0) return n == q;
  if (n < 41 * 41) return true;
  const montgomery m = montgomery_for(n);
  uint64_t d = n - 1;
  int s = 0;
  while (!(d & 1)) d >>= 1, s++;
  const uint64_t minus_one = m.p - m.one;  // -1 in the form
  for (uint64_t a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    uint64_t x = power(m, to_form(m, a), d);
    if (x == m.one || x == minus_one) continue;
    bool composite = true;
    for (int r = 1; r < s && composite; r++) {
      x = multiply(m, x, x);
      if (x == minus_one) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

// n! mod p for odd p, the multipliers 2, 3, ... kept in the form by adding
// the form of 1 to each.
uint64_t factorial_mod(uint32_t n, uint64_t p) {
  const montgomery m = montgomery_for(p);
  uint64_t product = m.one, multiplier = m.one;
  for (uint32_t k = 2; k <= n; k++) {
    multiplier = add(m, multiplier, m.one);
    product = multiply(m, product, multiplier);
    if (product == 0) return 0;
  }
  return from_form(m, product);
}

// n# mod p for odd p over the primes given (every prime up to n among them).
uint64_t primorial_mod(uint32_t n, uint64_t p, const std::vector<uint32_t>& primes) {
  const montgomery m = montgomery_for(p);
  uint64_t product = m.one;
  for (uint32_t q : primes) {
    if (q > n) break;
    product = multiply(m, product, to_form(m, q));
    if (product == 0) return 0;
  }
  return from_form(m, product);
}

// n! or n# mod an even p, which Montgomery's form does not take: a plain
// remainder of the 128-bit product at each step. A factor line's p is odd
// unless someone wrote it by hand.
uint64_t product_mod_even(bool primorial, uint32_t n, uint64_t p, const std::vector<uint32_t>& primes) {
  uint64_t product = 1 % p;
  auto step = [&](uint64_t k) { product = uint64_t((unsigned __int128)product * k % p); };
  if (primorial) {
    for (uint32_t q : primes) {
      if (q > n || product == 0) break;
      step(q);
    }
  } else {
    for (uint32_t k = 2; k <= n && product != 0; k++) step(k);
  }
  return product;
}

// The residue of the line's n! or n# mod p.
uint64_t residue_of(const factor_line& line, const std::vector<uint32_t>& primes) {
  const uint64_t p = line.p;
  const bool primorial = line.mode == primorial_char;
  if (p % 2 == 0) return product_mod_even(primorial, line.n, p, primes);
  return primorial ? primorial_mod(line.n, p, primes) : factorial_mod(line.n, p);
}

}  // namespace

bool factor_line_is_term(const factor_line& line) {
  // 21! and the primorial of 53 already exceed 2^64, above every p.
  unsigned __int128 term = 1;
  const bool primorial = line.mode == primorial_char;
  for (uint32_t k = 2; k <= line.n; k++) {
    if (primorial && !is_prime_u64(k)) continue;
    term *= k;
    if (term > ((unsigned __int128)1 << 65)) return false;
  }
  term = line.sign < 0 ? term - 1 : term + 1;
  return term == line.p;
}

std::vector<factor_verdict> check_factor_lines(const std::vector<factor_line>& lines, const check_options& options) {
  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  const size_t count = lines.size();
  std::vector<factor_verdict> verdicts(count);
  lines_done.store(0);

  std::atomic<bool> finished{false};
  std::thread reporter;
  if (options.progress) reporter = progress_reporter(options.program, &lines_done, count, &finished);

  uint32_t largest_primorial_n = 1;
  for (const factor_line& line : lines)
    if (line.mode == primorial_char) largest_primorial_n = std::max(largest_primorial_n, line.n);
  const std::vector<uint32_t> primes = primes_up_to(largest_primorial_n);
  // The longest lines first, so that the threads end together.
  std::vector<uint32_t> order(count);
  for (size_t i = 0; i < count; i++) order[i] = uint32_t(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return lines[a].n > lines[b].n; });
  parallel_for(count, threads, [&](size_t k) {
    const size_t i = order[k];
    const factor_line& line = lines[i];
    factor_verdict& verdict = verdicts[i];
    verdict.probable_prime = is_prime_u64(line.p);
    verdict.term_itself = factor_line_is_term(line);
    const bool primorial = line.mode == primorial_char;
    // p <= n puts p into n!, and a prime p <= n into n#: the residue is 0.
    const uint64_t residue = uint64_t(line.n) >= line.p && (!primorial || verdict.probable_prime)
                                 ? 0
                                 : residue_of(line, primes);
    // p | n! + sign exactly when n! = -sign mod p.
    const uint64_t wanted = line.sign < 0 ? 1 % line.p : line.p - 1;
    verdict.divides = residue == wanted;
    lines_done.fetch_add(1);
  });
  finished.store(true);
  if (reporter.joinable()) reporter.join();
  return verdicts;
}

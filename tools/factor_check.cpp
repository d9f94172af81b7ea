#include "tools/factor_check.h"

#include <gmp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/tool_common.h"

namespace {

// An mpz_t that frees itself.
struct big {
  mpz_t v;
  big() { mpz_init(v); }
  ~big() { mpz_clear(v); }
  big(const big&) = delete;
  big& operator=(const big&) = delete;
};

std::atomic<uint64_t> lines_done{0};

// The multipliers of one mode: 2, 3, 4, ... for n!, the primes for n#.
// Multiplier j is the (j+1)-th; count(n) is how many do not exceed n.
struct multipliers {
  bool primorial = false;
  const std::vector<uint32_t>* primes = nullptr;
  uint64_t at(uint64_t j) const { return primorial ? (*primes)[j] : j + 2; }
  uint64_t count(uint32_t n) const {
    if (!primorial) return n >= 2 ? n - 1 : 0;
    return uint64_t(std::upper_bound(primes->begin(), primes->end(), n) - primes->begin());
  }
};

// out = product of multipliers j in [a, b), by binary splitting so that
// GMP multiplies numbers of similar size.
void range_product(mpz_t out, const multipliers& m, uint64_t a, uint64_t b) {
  if (b - a <= 32) {
    mpz_set_ui(out, 1);
    // Every multiplier is below 2^32, so acc * value cannot wrap while
    // acc <= UINT64_MAX / value.
    uint64_t acc = 1;
    for (uint64_t j = a; j < b; j++) {
      uint64_t value = m.at(j);
      if (acc > UINT64_MAX / value) {
        mpz_mul_ui(out, out, acc);
        acc = 1;
      }
      acc *= value;
    }
    mpz_mul_ui(out, out, acc);
    return;
  }
  uint64_t middle = a + (b - a) / 2;
  big right;
  range_product(out, m, a, middle);
  range_product(right.v, m, middle, b);
  mpz_mul(out, out, right.v);
}

// The lines of one mode that go through the remainder tree, sorted by n.
struct tree_job {
  multipliers m;
  std::vector<uint32_t> order;   // indices into the caller's lines
  std::vector<uint64_t> ends;    // ends[i] = m.count(n of order[i])
  std::vector<uint64_t> p;       // p of order[i]
  std::vector<big> moduli;       // heap-ordered product tree of p
  std::vector<uint64_t>* residues = nullptr;  // by index into lines
  unsigned spawn_depth = 0;      // tree levels that fork a thread
};

void build_moduli(tree_job& job, size_t node, size_t l, size_t r, unsigned depth) {
  if (r - l == 1) {
    mpz_set_ui(job.moduli[node].v, job.p[l]);
    return;
  }
  size_t middle = l + (r - l) / 2;
  if (depth < job.spawn_depth) {
    std::thread left([&] { build_moduli(job, 2 * node, l, middle, depth + 1); });
    build_moduli(job, 2 * node + 1, middle, r, depth + 1);
    left.join();
  } else {
    build_moduli(job, 2 * node, l, middle, depth + 1);
    build_moduli(job, 2 * node + 1, middle, r, depth + 1);
  }
  mpz_mul(job.moduli[node].v, job.moduli[2 * node].v, job.moduli[2 * node + 1].v);
}

// value = (n of order[l-1])! mod the product of p over [l, r) (1 for l = 0).
// Leaves write n! mod p; with need_product, out = the multipliers of [l, r).
void descend(tree_job& job, size_t node, size_t l, size_t r, const mpz_t value, bool need_product, mpz_t out,
             unsigned depth) {
  uint64_t first = l == 0 ? 0 : job.ends[l - 1];
  if (r - l == 1) {
    big segment, residue;
    range_product(segment.v, job.m, first, job.ends[l]);
    mpz_mul(residue.v, value, segment.v);
    (*job.residues)[job.order[l]] = mpz_tdiv_r_ui(residue.v, residue.v, job.p[l]);
    if (need_product) mpz_swap(out, segment.v);
    lines_done.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  size_t middle = l + (r - l) / 2;
  big left_value, left_product, right_value, right_product;
  mpz_tdiv_r(left_value.v, value, job.moduli[2 * node].v);
  if (depth < job.spawn_depth) {
    // The right half needs the left half's product, not its residues, so
    // it forms that product itself while the left half descends.
    std::thread left([&] { descend(job, 2 * node, l, middle, left_value.v, false, nullptr, depth + 1); });
    range_product(left_product.v, job.m, first, job.ends[middle - 1]);
    mpz_mul(right_value.v, value, left_product.v);
    mpz_tdiv_r(right_value.v, right_value.v, job.moduli[2 * node + 1].v);
    descend(job, 2 * node + 1, middle, r, right_value.v, need_product, right_product.v, depth + 1);
    left.join();
  } else {
    descend(job, 2 * node, l, middle, left_value.v, true, left_product.v, depth + 1);
    mpz_mul(right_value.v, value, left_product.v);
    mpz_tdiv_r(right_value.v, right_value.v, job.moduli[2 * node + 1].v);
    descend(job, 2 * node + 1, middle, r, right_value.v, need_product, right_product.v, depth + 1);
  }
  if (need_product) mpz_mul(out, left_product.v, right_product.v);
}

void run_tree(tree_job& job) {
  size_t k = job.order.size();
  if (k == 0) return;
  job.moduli = std::vector<big>(4 * k);
  build_moduli(job, 1, 0, k, 0);
  big one;
  mpz_set_ui(one.v, 1);
  descend(job, 1, 0, k, one.v, false, nullptr, 0);
  job.moduli.clear();
}

// n! or n# mod p by a running product, for n above the tree's limit. The
// primes of n# come from a segmented sieve, so memory stays small.
uint64_t running_product_mod(bool primorial, uint32_t n, uint64_t p) {
  big residue;
  mpz_set_ui(residue.v, 1 % p);
  // Two multipliers below 2^32 make a product below 2^64.
  auto multiply = [&](uint64_t a, uint64_t b) {
    mpz_mul_ui(residue.v, residue.v, a * b);
    return mpz_tdiv_r_ui(residue.v, residue.v, p) != 0;
  };
  if (!primorial) {
    for (uint64_t m = 2; m <= n; m += 2)
      if (!multiply(m, m + 1 <= n ? m + 1 : 1)) return 0;
    return mpz_get_ui(residue.v);
  }
  std::vector<uint32_t> base = primes_up_to(65536);
  const uint64_t segment_size = 1 << 20;
  std::vector<bool> composite(segment_size);
  uint64_t pending = 0;
  for (uint64_t low = 0; low <= n; low += segment_size) {
    uint64_t high = std::min<uint64_t>(low + segment_size, uint64_t(n) + 1);
    std::fill(composite.begin(), composite.end(), false);
    for (uint32_t q : base) {
      uint64_t q2 = uint64_t(q) * q;
      if (q2 >= high) break;
      uint64_t start = std::max(q2, (low + q - 1) / q * q);
      for (uint64_t x = start; x < high; x += q) composite[x - low] = true;
    }
    for (uint64_t x = std::max<uint64_t>(low, 2); x < high; x++) {
      if (composite[x - low]) continue;
      if (pending == 0) {
        pending = x;
        continue;
      }
      if (!multiply(pending, x)) return 0;
      pending = 0;
    }
  }
  if (pending && !multiply(pending, 1)) return 0;
  return mpz_get_ui(residue.v);
}

unsigned log2_ceiling(unsigned x) {
  unsigned depth = 0;
  while ((1u << depth) < x) depth++;
  return depth;
}

}  // namespace

bool factor_line_is_term(const factor_line& line) {
  // 64! and 64# both exceed 2^64, above every p.
  if (line.n > 64) return false;
  big term;
  if (line.mode == primorial_char)
    mpz_primorial_ui(term.v, line.n);
  else
    mpz_fac_ui(term.v, line.n);
  if (line.sign < 0)
    mpz_sub_ui(term.v, term.v, 1);
  else
    mpz_add_ui(term.v, term.v, 1);
  static_assert(sizeof(unsigned long) == sizeof(uint64_t));
  return mpz_cmp_ui(term.v, line.p) == 0;
}

std::vector<factor_verdict> check_factor_lines(const std::vector<factor_line>& lines, const check_options& options) {
  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  size_t count = lines.size();
  std::vector<factor_verdict> verdicts(count);
  std::vector<uint64_t> residues(count, 0);
  lines_done.store(0);

  std::atomic<bool> finished{false};
  std::thread reporter;
  if (options.progress) reporter = progress_reporter(options.program, &lines_done, count, &finished);

  // mpz_probab_prime_p is deterministic below 2^64 (Baillie-PSW) but its
  // answer is still only called probable here.
  parallel_for(count, threads, [&](size_t i) {
    big p;
    mpz_set_ui(p.v, lines[i].p);
    verdicts[i].probable_prime = mpz_probab_prime_p(p.v, 25) > 0;
    verdicts[i].term_itself = factor_line_is_term(lines[i]);
  });

  tree_job jobs[2];
  std::vector<uint32_t> slow;
  uint32_t largest_primorial_n = 1;
  for (size_t i = 0; i < count; i++) {
    const factor_line& line = lines[i];
    bool primorial = line.mode == primorial_char;
    // p <= n puts p into n!, and a prime p <= n into n#: the residue is 0.
    if (uint64_t(line.n) >= line.p && (!primorial || verdicts[i].probable_prime)) {
      residues[i] = 0;
      lines_done.fetch_add(1);
    } else if (line.n > options.tree_n_limit) {
      slow.push_back(uint32_t(i));
    } else {
      jobs[primorial].order.push_back(uint32_t(i));
      if (primorial) largest_primorial_n = std::max(largest_primorial_n, line.n);
    }
  }
  std::vector<uint32_t> small_primes = primes_up_to(jobs[1].order.empty() ? 1 : largest_primorial_n);
  const size_t batch_lines = std::max<size_t>(1, options.batch_lines);
  for (int primorial = 0; primorial < 2; primorial++) {
    std::vector<uint32_t>& order = jobs[primorial].order;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return lines[a].n < lines[b].n; });
    for (size_t first = 0; first < order.size(); first += batch_lines) {
      tree_job job;
      job.m.primorial = primorial;
      job.m.primes = &small_primes;
      job.order.assign(order.begin() + first, order.begin() + std::min(order.size(), first + batch_lines));
      for (uint32_t index : job.order) {
        job.ends.push_back(job.m.count(lines[index].n));
        job.p.push_back(lines[index].p);
      }
      job.residues = &residues;
      job.spawn_depth = log2_ceiling(threads);
      run_tree(job);
    }
  }
  parallel_for(slow.size(), threads, [&](size_t k) {
    const factor_line& line = lines[slow[k]];
    residues[slow[k]] = running_product_mod(line.mode == primorial_char, line.n, line.p);
    lines_done.fetch_add(1);
  });

  for (size_t i = 0; i < count; i++) {
    // p | n! + sign exactly when n! = -sign mod p.
    uint64_t wanted = lines[i].sign < 0 ? 1 % lines[i].p : lines[i].p - 1;
    verdicts[i].divides = residues[i] == wanted;
  }
  finished.store(true);
  if (reporter.joinable()) reporter.join();
  return verdicts;
}

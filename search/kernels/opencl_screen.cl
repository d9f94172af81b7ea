// The device screen: one work-item per candidate p walks the residue of 2
// through the walk's multipliers, taken in groups, and puts its lane in the
// hit list when some step may have left 1 or p - 1.
//
// Montgomery arithmetic with R = 2^64 and pinv = -p^-1 mod 2^64, for odd
// 3 <= p < 2^62, all computed here from p alone:
//   pinv: Newton's x <- x (2 - p x) doubles the bits right; x = p is right
//   to 3 bits (p p = 1 mod 8 for odd p), so five rounds give 96 >= 64.
//   r2 = 2^128 mod p: 128 doublings of 1, each below 2p < 2^63 before its
//   one subtraction, so none overflows.
// mont_mul(a, b) = a b / 2^64 mod p for a b < 2^64 p: the REDC sum
// (a b + m p) / 2^64 < (2^64 p + 2^64 p) / 2^64 = 2p < 2^63, so
// hi + mul_hi(m, p) + carry cannot wrap, and one subtraction lands in [0, p).
// The carry of lo + lo(m p) is (lo != 0), since the two add to 0 mod 2^64.
//
// A group of k <= 4 multipliers m_1 .. m_k is one multiplication by their
// product M < 2^64 (the host checks it): M' = mont_mul(M, r2) = M 2^64 mod
// p (M r2 < 2^64 p), and mont_mul(R, M') = R M mod p, so the residue R
// stays a plain residue in [0, p) throughout and starts as 2 (< p).
// The skipped steps: if R_j = +-1 after m_j (j < k), then the residue
// after the group is R_k = +-S_j mod p with S_j = m_(j+1) ... m_k, the
// later multipliers. The host keeps every S_j <= S_1 < p_min for the
// batch's smallest p, so 0 < S_j < p and R_k is exactly S_j or p - S_j:
// comparing R_k with 1, p - 1 and each S_j and p - S_j misses no step,
// whatever the factors of p. A match that came from no hit (p sharing a
// factor with S_j) is a false alarm, which the exact recomputation on the
// host sorts out.
//
// Group records: four ulongs, the product M and S_1, S_2, S_3 (1 where the
// group has fewer steps). Groups before checked_from hold no term of the
// range, so their hits are not wanted.

inline ulong mont_mul(ulong a, ulong b, ulong p, ulong pinv) {
  ulong lo = a * b, hi = mul_hi(a, b);
  ulong m = lo * pinv;
  ulong t = hi + mul_hi(m, p) + (lo != 0);
  return t >= p ? t - p : t;
}

__kernel void screen(__global const ulong* primes, uint count, __global const ulong* groups, uint group_count,
                     uint checked_from, __global uint* hit_count, __global uint* hit_lanes, uint capacity) {
  uint lane = (uint)get_global_id(0);
  if (lane >= count) return;
  ulong p = primes[lane];
  ulong x = p;
  for (int i = 0; i < 5; i++) x *= 2 - p * x;
  ulong pinv = -x;
  ulong r2 = 1;
  for (int i = 0; i < 128; i++) {
    r2 <<= 1;
    if (r2 >= p) r2 -= p;
  }
  ulong r = 2;
  uint hit = 0;
  for (uint g = 0; g < group_count; g++) {
    __global const ulong* group = groups + 4 * (size_t)g;
    r = mont_mul(r, mont_mul(group[0], r2, p, pinv), p, pinv);
    ulong s1 = group[1], s2 = group[2], s3 = group[3], q = p - r;
    uint seen = (r == 1) | (q == 1) | (r == s1) | (q == s1) | (r == s2) | (q == s2) | (r == s3) | (q == s3);
    hit |= seen & (g >= checked_from);
  }
  if (hit) {
    uint slot = atomic_inc(hit_count);
    if (slot < capacity) hit_lanes[slot] = lane;
  }
}

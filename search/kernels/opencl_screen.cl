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
//
// mont_mul(a, b) = a b / 2^64 mod p for a, b < 2^62, one of them below p
// (every call here), built from 32-bit halves (x = x1 2^32 + x0, so a1, b1,
// p1 < 2^30), each 32 x 32 product taking one 64-bit addend that cannot
// carry out of 64 bits:
//   B = a1 b0 + hi(a0 b0)        <= (2^30 - 1)(2^32 - 1) + 2^32 - 1 < 2^62
//   C = a0 b1 + B                < 2^63          (a b = l0 + 2^32 C + 2^64 a1 b1)
//   m = (l0 + 2^32 l1) pinv mod 2^64, l0 = lo(a0 b0), l1 = lo(C)
//   F = m0 p0 + l0               <= 2^64 - 2^32, lo(F) = 0 (a b + m p = 0 mod 2^64)
//   K = m0 p1 + C                < 2^63 + 2^62
//   G = m1 p0 + hi(F) + lo(K)    <= (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1, lo(G) = 0
//   t = m1 p1 + a1 b1 + hi(K) + hi(G) = (a b + m p) / 2^64   < 2^63
// and t < (2^62 p + 2^64 p) / 2^64 < 2p (a b < 2^62 p), so one subtraction lands in
// [0, p). With a < p and b < p the product is a plain residue times b's
// Montgomery form: mont_mul(r, b R mod p) = r b mod p.
// With NATIVE_MUL_HI (the host's choice on a device that is not a GPU, whose
// 64 x 64-bit multiply is one instruction) the same t is hi(a b) + hi(m p)
// + (lo(a b) != 0), as lo(a b) + lo(m p) = 0 mod 2^64: the same bounds.
//
// The walk is a list of segments, each a run of groups of k <= 4
// multipliers m_1 .. m_k, and each group multiplies the residue r (a plain
// residue in [0, p), starting as 2 < p) by M = m_1 ... m_k:
//   direct segment: each group's record holds M < 2^62 and the later
//   products S_1 .. S_(k-1); r = mont_mul(r, mont_mul(M, r2)), where
//   mont_mul(M, r2) = M R mod p (M, r2 < 2^62).
//   difference segment (factorial): the g-th group's product is a
//   polynomial of degree k in g (k consecutive multipliers k g + c ..), so
//   its Montgomery form d_0 follows from its finite differences
//   d_j = Delta^j M(g) R mod p by d_j += d_(j+1) mod p (j < k; d_k is
//   constant): k additions of residues below p, each below 2p < 2^63
//   before its one subtraction. The segment's record holds the integers
//   Delta^j M(0) < 2^62, turned into Montgomery form once. The group's
//   record holds S_1 .. S_(k-1) only.
// The skipped steps: if R_j = +-1 after m_j (j < k), then the residue
// after the group is R_k = +-S_j mod p with S_j = m_(j+1) ... m_k, the
// later multipliers. The host keeps every S_j <= S_1 < p_min for the
// batch's smallest p, so 0 < S_j < p and R_k is exactly S_j or p - S_j:
// comparing R_k with 1, p - 1 and each S_j and p - S_j misses no step,
// whatever the factors of p. A match that came from no hit (p sharing a
// factor with S_j) is a false alarm, which the exact recomputation on the
// host sorts out. Each group size has its own loop, so no compare is spent
// on a step a group does not have. The matches are counted, at most 2k a
// group and at most 2^28 groups a segment, so the count stays below 2^31
// and is nonzero exactly when some compare matched.
//
// Segment records: eight ulongs: k | difference << 8 | wanted << 9, the
// group count, the offset of its first group record in the group list, and
// Delta^0 .. Delta^k M(0) for a difference segment. Segments before the
// checked range (wanted = 0) walk as the others but their matches are
// dropped.
//
// ONLY_LOOP=k (direct) or ONLY_LOOP=1k (difference) compiles one group
// loop only, for the cost model (bench/gpu_cost.sh).

#define segment_words 8

#if !defined(ONLY_LOOP)
#define WANT_LOOP(id) 1
#else
#define WANT_LOOP(id) (ONLY_LOOP == (id))
#endif

#ifdef NATIVE_MUL_HI
inline ulong mont_mul(ulong a, ulong b, ulong p, ulong pinv) {
  ulong lo = a * b, hi = mul_hi(a, b);
  ulong t = hi + mul_hi(lo * pinv, p) + (lo != 0);
  return t >= p ? t - p : t;
}
#else
// No 32-bit mul_hi here: the cost model (bench/gpu_cost.sh) maps mul_hi to a
// 64-bit one built from halves, which is 0 for two 32-bit values.
inline ulong mont_mul(ulong a, ulong b, ulong p, ulong pinv) {
  uint a0 = (uint)a, a1 = (uint)(a >> 32), b0 = (uint)b, b1 = (uint)(b >> 32);
  uint p0 = (uint)p, p1 = (uint)(p >> 32), q0 = (uint)pinv, q1 = (uint)(pinv >> 32);
  ulong A = (ulong)a0 * b0;
  uint l0 = (uint)A;
  ulong C = (ulong)a0 * b1 + ((ulong)a1 * b0 + (A >> 32));
  uint l1 = (uint)C;
  ulong E = (ulong)l0 * q0;
  uint m0 = (uint)E, m1 = (uint)(E >> 32) + l0 * q1 + l1 * q0;
  ulong F = (ulong)m0 * p0 + l0;
  ulong K = (ulong)m0 * p1 + C;
  ulong G = (ulong)m1 * p0 + ((F >> 32) + (uint)K);
  ulong t = (ulong)m1 * p1 + ((ulong)a1 * b1 + (K >> 32)) + (G >> 32);
  return t >= p ? t - p : t;
}
#endif

inline ulong add_mod(ulong a, ulong b, ulong p) {
  ulong s = a + b, t = s - p;
  return s >= p ? t : s;
}

// The matches of r and q = p - r against 1 and a group's later products.
#define MATCH(x) ((r == (x)) + (q == (x)))
#define MATCHES_1 (MATCH(1))
#define MATCHES_2 (MATCH(1) + MATCH(s[0]))
#define MATCHES_3 (MATCH(1) + MATCH(s[0]) + MATCH(s[1]))
#define MATCHES_4 (MATCH(1) + MATCH(s[0]) + MATCH(s[1]) + MATCH(s[2]))

#define DIRECT_LOOP(k)                                       \
  for (uint g = 0; g < count; g++, s += k) {                 \
    r = mont_mul(r, mont_mul(s[-1], r2, p, pinv), p, pinv);  \
    ulong q = p - r;                                         \
    hits += MATCHES_##k;                                     \
  }

#define STEP_1 d0 = add_mod(d0, d1, p);
#define STEP_2 STEP_1 d1 = add_mod(d1, d2, p);
#define STEP_3 STEP_2 d2 = add_mod(d2, d3, p);
#define STEP_4 STEP_3 d3 = add_mod(d3, d4, p);

#define DIFFERENCE_LOOP(k)                \
  for (uint g = 0; g < count; g++, s += k - 1) { \
    r = mont_mul(r, d0, p, pinv);         \
    STEP_##k                              \
    ulong q = p - r;                      \
    hits += MATCHES_##k;                  \
  }

__kernel void screen(__global const ulong* primes, uint count_of_lanes, __global const ulong* groups,
                     __global const ulong* segments, uint segment_count, __global uint* hit_count,
                     __global uint* hit_lanes, uint capacity) {
  uint lane = (uint)get_global_id(0);
  if (lane >= count_of_lanes) return;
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
  for (uint at = 0; at < segment_count; at++) {
    __global const ulong* segment = segments + segment_words * (size_t)at;
    uint info = (uint)segment[0], k = info & 7, count = (uint)segment[1];
    __global const ulong* s = groups + segment[2];
#ifdef ONLY_LOOP
    // One segment of the one loop: no other loop, nor branches, around it.
    segment_count = 1;
    k = ONLY_LOOP % 10;
    info = (info & ~256u) | (ONLY_LOOP > 10 ? 256 : 0);
#endif
    uint hits = 0;
    if (info & 256) {
      ulong d0 = mont_mul(segment[3], r2, p, pinv), d1 = mont_mul(segment[4], r2, p, pinv);
      ulong d2 = k >= 2 ? mont_mul(segment[5], r2, p, pinv) : 0;
      ulong d3 = k >= 3 ? mont_mul(segment[6], r2, p, pinv) : 0;
      ulong d4 = k >= 4 ? mont_mul(segment[7], r2, p, pinv) : 0;
      if (WANT_LOOP(11) && k == 1) DIFFERENCE_LOOP(1)
      if (WANT_LOOP(12) && k == 2) DIFFERENCE_LOOP(2)
      if (WANT_LOOP(13) && k == 3) DIFFERENCE_LOOP(3)
      if (WANT_LOOP(14) && k == 4) DIFFERENCE_LOOP(4)
    } else {
      s += 1;  // past M, at S_1
      if (WANT_LOOP(1) && k == 1) DIRECT_LOOP(1)
      if (WANT_LOOP(2) && k == 2) DIRECT_LOOP(2)
      if (WANT_LOOP(3) && k == 3) DIRECT_LOOP(3)
      if (WANT_LOOP(4) && k == 4) DIRECT_LOOP(4)
    }
    if ((info & 512) && hits) hit = 1;
  }
  if (hit) {
    uint slot = atomic_inc(hit_count);
    if (slot < capacity) hit_lanes[slot] = lane;
  }
}

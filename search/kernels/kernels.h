// The four-lane residue kernels, x87 and SSE2: screen four odd moduli below
// 2^62 over a whole range of multipliers and report the first multiplier at
// which a residue of the running factorial or primorial is 1 or p - 1. The
// search reaches them through the one interface of kernel_choice.h.
#pragma once
#include <cstdint>

// Residues and primes: four entries each, 16-byte aligned. Returns the
// first n in start+1 .. end (n = start + 1 only, when end <= start) at which
// some residue becomes 1 or p - 1, else 0. residues are not written.
using factorial_kernel_fn = uint32_t (*)(uint32_t start, uint32_t end, const uint64_t* residues,
                                         const uint64_t* primes);
// Walks the sentinel-ended table from table_position, multiplying 2 by each
// table prime q <= end; returns the first such q at which a residue is 1 or
// p - 1, else 0.
using primorial_kernel_fn = uint32_t (*)(const uint32_t* table_position, const uint64_t* primes,
                                         uint32_t end);

// The forms themselves: kernel_x87.h and kernel_sse2.h.

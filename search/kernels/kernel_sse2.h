// The four-lane kernels on SSE2, two lanes to a register; the contracts
// are kernels.h's factorial_kernel_fn and primorial_kernel_fn.
#pragma once
#include <cstdint>

uint32_t factorial_kernel_sse2(uint32_t start, uint32_t end, const uint64_t* residues, const uint64_t* primes);
uint32_t primorial_kernel_sse2(const uint32_t* table_position, const uint64_t* primes, uint32_t end);

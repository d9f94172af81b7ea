// Quotient estimates on the x87 unit, shared by every kernel form. They live
// out of line in their own unit so that no form's target flags change them.
#pragma once
#include <cstdint>

struct x87_session {
  uint16_t saved_control_word;
  uint16_t working_control_word;
  // 1/p for the four lanes as 80-bit extended values, 16 bytes apart.
  alignas(16) unsigned char reciprocals[4][16];
};

// Saves the caller's control word, loads it OR 0x0F00 (64-bit significand,
// rounding toward zero, exception masks kept) and computes the four
// reciprocals under it. The x87 stack is left as it was found.
void x87_session_begin(x87_session* session, const uint64_t* primes);

// quotients[i] = trunc((residues[i] * multiplier) * (1/p_i)), lane 0 to 3,
// every rounding toward zero. Needs residues[i] < 2^63 and a quotient that
// fits 63 bits; the kernels keep both far below that.
void x87_estimate_quotients(const x87_session* session, const uint64_t* residues,
                            uint64_t multiplier, uint64_t* quotients);

// Loads the saved control word back.
void x87_session_end(const x87_session* session);

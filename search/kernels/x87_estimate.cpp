#include "search/kernels/x87_estimate.h"

// Every x87 instruction sits in assembly, so the compiler never evaluates
// floating point under a control word it does not know about. Each
// statement names the memory it reads and writes, and the two control-word
// statements also clobber all memory, so no estimate can move across them.
// The statements push and pop in balance; the clobbers of st(0)..st(7) keep
// the compiler from holding anything on the stack around them.
#define X87_WHOLE_STACK "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)"

namespace {
using lane_words = uint64_t[4];
using lane_extendeds = unsigned char[4][16];
}  // namespace

void x87_session_begin(x87_session* session, const uint64_t* primes) {
  asm volatile(
      "fnstcw %0\n\t"
      "movzwl %0, %%eax\n\t"
      "orl $0x0F00, %%eax\n\t"
      "movw %%ax, %1\n\t"
      "fldcw %1"
      : "=m"(session->saved_control_word), "=m"(session->working_control_word)
      :
      : "eax", "memory");
  // fld1 then fdivp leaves st(0) / st(1) = 1 / p, rounded toward zero.
  asm volatile(
      "fildq (%[p])\n\t"
      "fld1\n\t"
      "fdivp\n\t"
      "fstpt (%[inv])\n\t"
      "fildq 8(%[p])\n\t"
      "fld1\n\t"
      "fdivp\n\t"
      "fstpt 16(%[inv])\n\t"
      "fildq 16(%[p])\n\t"
      "fld1\n\t"
      "fdivp\n\t"
      "fstpt 32(%[inv])\n\t"
      "fildq 24(%[p])\n\t"
      "fld1\n\t"
      "fdivp\n\t"
      "fstpt 48(%[inv])"
      : "=m"(*reinterpret_cast<lane_extendeds*>(session->reciprocals))
      : [p] "r"(primes), [inv] "r"(session->reciprocals),
        "m"(*reinterpret_cast<const lane_words*>(primes))
      : "memory", X87_WHOLE_STACK);
}

void x87_estimate_quotients(const x87_session* session, const uint64_t* residues,
                            uint64_t multiplier, uint64_t* quotients) {
  // Stack depth at most three: m, R * m, 1/p.
  asm volatile(
      "fildq %[m]\n\t"
      "fildq (%[r])\n\t"
      "fmul %%st(1), %%st\n\t"
      "fldt (%[inv])\n\t"
      "fmulp\n\t"
      "fistpq (%[q])\n\t"
      "fildq 8(%[r])\n\t"
      "fmul %%st(1), %%st\n\t"
      "fldt 16(%[inv])\n\t"
      "fmulp\n\t"
      "fistpq 8(%[q])\n\t"
      "fildq 16(%[r])\n\t"
      "fmul %%st(1), %%st\n\t"
      "fldt 32(%[inv])\n\t"
      "fmulp\n\t"
      "fistpq 16(%[q])\n\t"
      "fildq 24(%[r])\n\t"
      "fmul %%st(1), %%st\n\t"
      "fldt 48(%[inv])\n\t"
      "fmulp\n\t"
      "fistpq 24(%[q])\n\t"
      "fstp %%st(0)"
      : "=m"(*reinterpret_cast<lane_words*>(quotients))
      : [m] "m"(multiplier), [r] "r"(residues), [inv] "r"(session->reciprocals),
        [q] "r"(quotients), "m"(*reinterpret_cast<const lane_words*>(residues)),
        "m"(*reinterpret_cast<const lane_extendeds*>(session->reciprocals))
      : X87_WHOLE_STACK);
}

void x87_session_end(const x87_session* session) {
  asm volatile("fldcw %0" : : "m"(session->saved_control_word) : "memory");
}

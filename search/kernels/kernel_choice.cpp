/*
 * Gives the residue kernels of every instruction set one call shape and holds the one form the
 * program runs with. Adapters cut a batch into fours for the x87 and SSE2 kernels, while the AVX
 * forms take the whole batch and plug in directly. choose_kernels maps the requested setting to a
 * form, checks it against the processor, and copies it into a shared variable that
 * chosen_kernel_form hands out. That variable has no lock, so the choice must be made before
 * workers read it.
 */
#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernel_choice_internal.h"

#include <cstdio>

#include "search/search_settings.h"
#include "search/kernels/cpu_features.h"
#include "search/kernels/kernel_avx2.h"
#include "search/kernels/kernel_avx512.h"
#include "search/kernels/kernel_avx512_ifma.h"
#include "search/kernels/kernel_sse2.h"
#include "search/kernels/kernel_x87.h"
#include "search/kernels/kernels.h"

static_assert(avx2_kernel_width <= max_batch_width && avx512_kernel_width <= max_batch_width,
              "a wide batch must fit the workers' buffer and the hit mask");
static_assert(avx2_kernel_width <= hit_word_lanes, "the AVX2 form writes one word of hit mask");

namespace {

// The four-lane kernels say only whether some lane of their four hit, so a
// hit flags all four: false alarms the exact recomputation sorts out. A
// group short of four repeats its last candidate into the empty lanes.
template <class four_lane_call>
uint32_t screen_in_fours(const uint64_t* primes, uint32_t count, uint64_t* hit_lanes, four_lane_call call) {
  if (count > hit_word_lanes) count = hit_word_lanes;  // one word of hits
  uint64_t hits = 0;
  for (uint32_t first = 0; first < count; first += 4) {
    const uint32_t group = count - first < 4 ? count - first : 4;
    alignas(16) uint64_t lanes[4];
    // With count = 6 the second pass has first = 4 and group = 2, so the lanes hold primes[4],
    // primes[5], primes[5], primes[5]. A hit then flags only bits 4 and 5, never a bit past count.
    for (uint32_t i = 0; i < 4; ++i) lanes[i] = primes[first + (i < group ? i : group - 1)];
    if (call(lanes)) hits |= lanes_below(group) << first;
  }
  *hit_lanes = hits;
  // An empty batch skips the loop, stores a zero mask and returns 0.
  return hits != 0;
}

// The kernel is a template argument, not a captured pointer, so each instantiation is a plain
// function that fits the same kernel_form slot as a wide kernel.
template <factorial_kernel_fn kernel>
uint32_t factorial_in_fours(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                            uint64_t* hit_lanes) {
  // The four-lane factorial kernel takes its starting residues from the caller; 2 in each lane
  // matches where the wide forms start.
  alignas(16) const uint64_t twos[4] = {2, 2, 2, 2};
  return screen_in_fours(primes, count, hit_lanes,
                         [&](const uint64_t* lanes) { return kernel(start, end, twos, lanes); });
}

template <primorial_kernel_fn kernel>
uint32_t primorial_in_fours(const uint32_t* table_position, const uint64_t* primes, uint32_t count, uint32_t end,
                            uint64_t* hit_lanes) {
  return screen_in_fours(primes, count, hit_lanes,
                         [&](const uint64_t* lanes) { return kernel(table_position, lanes, end); });
}

}  // namespace

constexpr kernel_form x87_kernel_form = {factorial_in_fours<factorial_kernel_x87>,
                                         primorial_in_fours<primorial_kernel_x87>, 4, "Using non-SSE2 code path"};
constexpr kernel_form sse2_kernel_form = {factorial_in_fours<factorial_kernel_sse2>,
                                          primorial_in_fours<primorial_kernel_sse2>, 4, "Using SSE2 code path"};
constexpr kernel_form avx2_kernel_form = {factorial_kernel_avx2, primorial_kernel_avx2, avx2_kernel_width,
                                          "Using AVX2 code path"};
constexpr kernel_form avx512_kernel_form = {factorial_kernel_avx512, primorial_kernel_avx512, avx512_kernel_width,
                                            "Using AVX-512 code path"};
constexpr kernel_form avx512_ifma_kernel_form = {factorial_kernel_avx512_ifma, primorial_kernel_avx512_ifma,
                                                 avx512_kernel_width, "Using AVX-512 IFMA code path"};

namespace {

// Written on the main thread before any worker starts, read-only after.
kernel_form chosen = x87_kernel_form;

// Null means a specifically requested AVX form that this processor cannot run. Values without a
// case of their own fall back to x87.
const kernel_form* form_for(int32_t kernel_choice) {
  switch (kernel_choice) {
    case kernel_choice_sse2: return &sse2_kernel_form;
    // The fastest exact form this processor and its operating system run.
    case kernel_choice_auto:
      // Widest requirements come first: a processor with IFMA normally passes the later tests too,
      // so testing AVX2 earlier would hide the faster forms.
      if (cpu_has_avx512_ifma()) return &avx512_ifma_kernel_form;
      if (cpu_has_avx512()) return &avx512_kernel_form;
      if (cpu_has_avx2_fma()) return &avx2_kernel_form;
      return cpu_has_sse2() ? &sse2_kernel_form : &x87_kernel_form;
    case kernel_choice_avx2: return cpu_has_avx2_fma() ? &avx2_kernel_form : nullptr;
    case kernel_choice_avx512: return cpu_has_avx512() ? &avx512_kernel_form : nullptr;
    case kernel_choice_avx512_ifma: return cpu_has_avx512_ifma() ? &avx512_ifma_kernel_form : nullptr;
    default: return &x87_kernel_form;
  }
}

}  // namespace

// Writes *refusal only when returning false. AVX2 can be the last alternative because form_for
// returns null for just the three AVX choices.
bool kernel_choice_available(int32_t kernel_choice, const char** refusal) {
  if (form_for(kernel_choice)) return true;
  *refusal = kernel_choice == kernel_choice_avx512_ifma
                 ? "AVX-512 IFMA code path requested but not supported by this processor"
             : kernel_choice == kernel_choice_avx512 ? "AVX-512 code path requested but not supported by this processor"
                                                     : "AVX2 code path requested but not supported by this processor";
  return false;
}

int choose_kernels(int32_t kernel_choice) {
  const kernel_form* form = form_for(kernel_choice);
  const char* refusal = nullptr;
  // form may be null until this check passes, so it is dereferenced only below. A refusal returns
  // 1 and leaves the earlier choice in place.
  if (!kernel_choice_available(kernel_choice, &refusal)) {
    std::fprintf(stderr, "%s\n", refusal);
    return 1;
  }
  chosen = *form;
  std::fprintf(stderr, "%s\n", form->line);
  return 0;
}

// The reference is to the shared variable itself, so a later choice shows through it.
const kernel_form& chosen_kernel_form() { return chosen; }

// Neither tests the processor nor prints a line; the caller must pass a form this machine can run.
void set_kernel_form(const kernel_form& form) { chosen = form; }

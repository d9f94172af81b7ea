#include "search/kernels/kernel_choice.h"

#include <cstdio>

#include "search/search_settings.h"
#include "search/kernels/cpu_features.h"
#include "search/kernels/kernel_avx2.h"
#include "search/kernels/kernels.h"

factorial_kernel_fn factorial_kernel = factorial_kernel_x87;
primorial_kernel_fn primorial_kernel = primorial_kernel_x87;
uint32_t kernel_batch_width = four_lane_width;
wide_factorial_kernel_fn wide_factorial_kernel = nullptr;
wide_primorial_kernel_fn wide_primorial_kernel = nullptr;

static_assert(avx2_kernel_width <= max_batch_width && avx2_kernel_width <= 64,
              "a wide batch must fit the workers' buffer and the 64-bit hit mask");

namespace {

struct kernel_form {
  factorial_kernel_fn factorial;
  primorial_kernel_fn primorial;
  uint32_t batch_width;
  wide_factorial_kernel_fn wide_factorial;  // null for a four-lane form
  wide_primorial_kernel_fn wide_primorial;
  const char* line;
};

constexpr kernel_form x87_form = {factorial_kernel_x87, primorial_kernel_x87, four_lane_width,
                                  nullptr,              nullptr,              "Using non-SSE2 code path"};
constexpr kernel_form sse2_form = {factorial_kernel_sse2, primorial_kernel_sse2, four_lane_width,
                                   nullptr,               nullptr,               "Using SSE2 code path"};
// Its four-lane kernels are the SSE2 ones, which every AVX2 processor runs,
// so that a caller holding just four candidates is still served.
constexpr kernel_form avx2_form = {factorial_kernel_sse2,  primorial_kernel_sse2, avx2_kernel_width,
                                   factorial_kernel_avx2, primorial_kernel_avx2, "Using AVX2 code path"};

const kernel_form* form_for(int32_t kernel_choice) {
  switch (kernel_choice) {
    case kernel_choice_sse2: return &sse2_form;
    // The fastest exact form this processor and its operating system run.
    case kernel_choice_auto:
      if (cpu_has_avx2_fma()) return &avx2_form;
      return cpu_has_sse2() ? &sse2_form : &x87_form;
    case kernel_choice_avx2: return cpu_has_avx2_fma() ? &avx2_form : nullptr;
    default: return &x87_form;
  }
}

}  // namespace

int choose_kernels(int32_t kernel_choice) {
  const kernel_form* form = form_for(kernel_choice);
  if (!form) {
    std::fprintf(stderr, "AVX2 code path requested but not supported by this processor\n");
    return 1;
  }
  factorial_kernel = form->factorial;
  primorial_kernel = form->primorial;
  kernel_batch_width = form->batch_width;
  wide_factorial_kernel = form->wide_factorial;
  wide_primorial_kernel = form->wide_primorial;
  std::printf("%s\n", form->line);
  return 0;
}

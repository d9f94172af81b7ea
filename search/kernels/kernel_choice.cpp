#include "search/kernels/kernel_choice.h"

#include <cstdio>

#include "driver/settings.h"
#include "search/kernels/cpu_features.h"
#include "search/kernels/kernels.h"

factorial_kernel_fn factorial_kernel = factorial_kernel_x87;
primorial_kernel_fn primorial_kernel = primorial_kernel_x87;

namespace {

struct kernel_form {
  factorial_kernel_fn factorial;
  primorial_kernel_fn primorial;
  const char* line;
};

constexpr kernel_form x87_form = {factorial_kernel_x87, primorial_kernel_x87,
                                  "Using non-SSE2 code path"};
constexpr kernel_form sse2_form = {factorial_kernel_sse2, primorial_kernel_sse2,
                                   "Using SSE2 code path"};

const kernel_form& form_for(int32_t kernel_choice) {
  switch (kernel_choice) {
    case kernel_choice_sse2: return sse2_form;
    case kernel_choice_auto: return cpu_has_sse2() ? sse2_form : x87_form;
    default: return x87_form;
  }
}

}  // namespace

int choose_kernels(int32_t kernel_choice) {
  const kernel_form& form = form_for(kernel_choice);
  factorial_kernel = form.factorial;
  primorial_kernel = form.primorial;
  std::printf("%s\n", form.line);
  return 0;
}

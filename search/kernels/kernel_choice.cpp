#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernels.h"
factorial_kernel_fn factorial_kernel = factorial_kernel_x87;
primorial_kernel_fn primorial_kernel = primorial_kernel_x87;
int choose_kernels(int32_t) { return 0; }

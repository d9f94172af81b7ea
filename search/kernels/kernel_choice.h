// The code-path choice, made once at search start: the one place that
// knows every kernel form.
#pragma once
#include <cstdint>

// Sets factorial_kernel and primorial_kernel from kernel_choice (+1 SSE2,
// 0 ask the processor, -1 or any other value x87) and prints the line that
// names the path. Returns 0, or nonzero when the chosen path cannot run
// here (its message printed).
int choose_kernels(int32_t kernel_choice);

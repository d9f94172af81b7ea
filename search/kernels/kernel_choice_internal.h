// For tests and benchmarks that drive the search with a kernel form of
// their own.
#pragma once

#include "search/kernels/kernel_choice.h"

// Puts form in place of the chosen one, for tests and benchmarks that
// drive the search with a form of their own.
void set_kernel_form(const kernel_form& form);

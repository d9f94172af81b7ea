/*
 * Writes two identification lines to the caller's stream, choosing the compiler at build time.
 */
#include "base/version.h"

void print_version_lines(FILE* out, const char* program) {
  fprintf(out, "%s version 0.2.4 (testing)\n", program);
#if defined(__clang__)
  // Clang defines __GNUC__ too, so its test must come first.
  fprintf(out, "Built on %s with clang %s\n", __DATE__, __clang_version__);
#elif defined(__GNUC__)
  fprintf(out, "Built on %s with GCC %s\n", __DATE__, __VERSION__);
#else
  fprintf(out, "Built on %s\n", __DATE__);
#endif
}

#include "search/search_options.h"
#include <cstdio>
#include "base/allocation.h"
#include "base/file_names.h"
#include "base/numeric_args.h"
#include "search/search_settings.h"

namespace {

// Argument texts of the command line live as long as the program; those
// read from the configuration file sit in a reused buffer and are copied.
const char* keep_text(const char* argument, const char* source) {
  return source ? copy_string(argument) : argument;
}

}  // namespace

int search_handle_option(search_settings* settings, int code, const char* argument, const char* source) {
  switch (code) {
    case 'x': settings->mode = mode_factorial; return arg_accepted;
    case 'y': settings->mode = mode_primorial; return arg_accepted;
    case option_code_sse2: settings->kernel_choice = kernel_choice_sse2; return arg_accepted;
    case option_code_no_sse2: settings->kernel_choice = kernel_choice_no_sse2; return arg_accepted;
    case option_code_avx2: settings->kernel_choice = kernel_choice_avx2; return arg_accepted;
    case option_code_avx512: settings->kernel_choice = kernel_choice_avx512; return arg_accepted;
    case option_code_ifma: settings->kernel_choice = kernel_choice_avx512_ifma; return arg_accepted;
    case 'q': settings->quiet = true; return arg_accepted;
    case 'n': case 'N': case 'i': case 'o': case 'f': break;
    // No option takes a bare word: a left-over argument is a mistake.
    case option_code_non_option: return arg_invalid;
    default: return arg_accepted;  // not ours
  }
  // The rest take an argument; the readers always give one, a direct
  // caller might not.
  if (!argument) return arg_invalid;
  switch (code) {
    case 'n': return parse_u32_arg(&settings->nmin, argument, 3, largest_term_n);
    case 'N': return parse_u32_arg(&settings->nmax, argument, 3, largest_term_n);
    case 'i': settings->input = keep_text(argument, source); return arg_accepted;
    case 'o': settings->output = keep_text(argument, source); return arg_accepted;
    default: settings->factors = keep_text(argument, source); return arg_accepted;  // 'f'
  }
}

void search_print_help() {
  puts("-n --nmin=N0       Sieve n!/n# from n = N0 >= 3 (default N0=3)");
  puts("-N --nmax=N1       Sieve n!/n# in N0 <= n <= N1 < 2^31 (required without -i)");
  puts("-i --input=FILE    Read initial sieve from FILE (its mode and range of n)");
  puts("-o --output=FILE   Write final sieve to FILE (default: survivors not written)");
  printf("-f --factors=FILE  Write factors to FILE (default `%s')\n", default_factors_file_name);
  puts("-q --quiet         Don't echo factors on the console (the factors file gets all)");
  puts("-x --factorial     Factorial mode (the default for a new sieve)");
  puts("-y --primorial     Primorial mode");
  puts("   --sse2          Force the SSE2 code path (the default without AVX2)");
  puts("   --no-sse2       Force the x87 code path");
  puts("   --avx2          Force AVX2 and FMA (the default without AVX-512)");
  puts("   --avx512        Force AVX-512 F, DQ and VL (the default where CPU and OS have them, but not IFMA)");
  puts("   --ifma          Force AVX-512 F, DQ, VL and IFMA (the default where CPU and OS have them)");
}

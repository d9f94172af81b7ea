// The search's share of the options: its handler and its help lines.
#pragma once

// Codes of the search's options without a short letter; the driver's
// option table gives them to getopt.
enum : int { option_code_sse2 = 512, option_code_no_sse2 = 513, option_code_avx2 = 514, option_code_avx512 = 515,
       option_code_ifma = 516 };
// The code the readers give a non-option argument.
enum : int { option_code_non_option = 0 };

struct search_settings;

// Handles the search's codes into settings; returns 0 without effect for
// any other code.
int search_handle_option(search_settings* settings, int code, const char* argument, const char* source);
void search_print_help();

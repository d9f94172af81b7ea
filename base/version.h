// The version and build lines that corvane's banner and every tool's
// --version print.
#pragma once
#include <cstdio>

// "PROGRAM version 0.2.4 (testing)" and "Built on DATE with COMPILER".
void print_version_lines(FILE* out, const char* program);

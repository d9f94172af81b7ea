// Small helpers shared by the corvane tools.
#pragma once
#include <string>

// "factorial" or "primorial" for '!' or '#'.
const char* mode_name(char mode);
// A thread count of 1 to 1024; false for anything else.
bool parse_thread_count(const char* text, unsigned* threads);

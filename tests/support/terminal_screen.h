// A model of a terminal's screen, for tests that read what a program drew
// on a pseudo-terminal: carriage return, newline, clear to the end of the
// line and the wrap at the last column.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// The lines the screen holds, scrolled-off ones included, after it was sent
// text; *unknown counts what the model does not know (other escape
// sequences, other control characters).
std::vector<std::string> screen_after(const std::string& text, size_t columns, int* unknown);

// A word as the shell reads it back, for the command lines the program
// prints (the command that resumes a run, the commands of a split).
#pragma once
#include <string>

// The text as a shell word: unchanged when it is safe, else in quotes.
std::string shell_quote(const std::string& text);

// The plural ending of English counts in messages.
#pragma once

// "s" after a count other than 1.
inline const char* plural(unsigned long long count) { return count == 1 ? "" : "s"; }

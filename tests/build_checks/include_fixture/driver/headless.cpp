// A source file whose functions no header of its own declares.
#include "driver/on_top.h"

int headless_answer() { return 42; }

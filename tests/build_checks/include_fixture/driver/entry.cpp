// A main needs no header of its own.
#include "driver/on_top.h"

int main() { return 0; }

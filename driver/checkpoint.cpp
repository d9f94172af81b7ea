#include "driver/checkpoint.h"
#include "driver/settings.h"
int checkpoint_write(uint64_t) { return 1; }
uint64_t checkpoint_read() { return run_settings.pmin; }

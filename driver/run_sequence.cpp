#include "driver/run_sequence.h"
#include <cstdio>
uint64_t start_position;
void stop_signal_handler(int) {}
void print_banner() {
  printf("corvane version 0.2.4 (testing)\n");
  printf("Built on %s with GCC %s\n", __DATE__, __VERSION__);
}
int run_main(int, char**) {
  print_banner();
  fprintf(stderr, "corvane is not built yet\n");
  return 1;
}

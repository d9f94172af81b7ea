/*
 * Passes the arguments through os_utf8_arguments, then returns run_main's exit status.
 */
#include "base/os_files.h"
#include "driver/run_sequence.h"

int main(int argc, char** argv) {
  os_utf8_arguments(&argc, &argv);
  return run_main(argc, argv);
}

/*
 * Fixed sample data for checkpoint tests: a one-line checkpoint text and a filled structure whose
 * latest entry holds the same p, count and sum.
 */
#include "support/checkpoint_examples.h"

// The checksum is the sum of the other four values: 3+259+54+6336=6652=0x19fc.
const char example_checkpoint_line[] = "pmin=3,p=259,count=54,sum=0x00000000000018c0,checksum=0x00000000000019fc\n";

checkpoint_contents range_run_checkpoint() {
  checkpoint_contents contents;
  contents.run.mode = mode_factorial;
  contents.run.nmin = 1000;
  contents.run.nmax = 2000;
  contents.run.output = "fact.txt";
  contents.run.factors = "cvfactors.txt";
  contents.run.pmin = 3;
  contents.run.pmax = 1000;
  contents.run.factors_start_known = true;
  contents.run.factors_start_length = 30;
  contents.latest = {259, 54, 6336, 7, 120, "fact.txt", 0x1234};
  contents.previous = {101, 25, 1060, 2, 40, "", 0};
  return contents;
}

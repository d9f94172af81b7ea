// The residue screen on an OpenCL device: batches of many candidates, a
// few in flight at once, each returning the lanes whose residue may have
// been 1 or p - 1 (false alarms allowed, misses never). The host plans the
// walk's multipliers in fused groups once per batch floor and the device
// walks every lane through them (opencl_screen.cl).
#pragma once
#include <cstdint>
#include <vector>

#include "search/kernels/kernel_choice.h"

struct opencl_screen;

struct opencl_screen_config {
  int32_t device = -1;        // -1: the first GPU, else the first device
  uint32_t batch_lanes = 0;   // candidates per batch at the most; 0: sized from the device
  uint32_t slots = 3;         // batches in flight at the most
  uint32_t hit_capacity = 0;  // the hit list's entries; 0: a sixteenth of the lanes, at least 256
  const char* build_log = "corvane-opencl-build.log";
  const char* build_options = "";  // extra compiler options (tests break the build with them)
  // The kernel's products from 32-bit halves, as on a GPU, whatever the
  // device (tests run that form on the CPU); else a device that is not a
  // GPU takes 64-bit mul_hi.
  bool halves = false;
};

// The multipliers a lane walks: n = start + 1 .. end (factorial), or the
// entries q <= end of the sentinel-ended table (primorial). Hits before
// the multiplier index checked_from are not wanted.
struct opencl_walk {
  bool primorial = false;
  uint32_t start = 2, end = 2;
  const uint32_t* table = nullptr;
  uint32_t checked_from = 0;
};

// Opens the device and builds the screen's program: nullptr after the one
// line that says why (no platform, no such device, a failed build with its
// log written to config.build_log).
opencl_screen* opencl_screen_open(const opencl_screen_config& config);
// Waits for whatever is still in flight, then frees everything.
void opencl_screen_close(opencl_screen* screen);
const char* opencl_screen_device_name(const opencl_screen* screen);
uint32_t opencl_screen_batch_lanes(const opencl_screen* screen);
uint32_t opencl_screen_slots(const opencl_screen* screen);

// The walk of every later batch. The multipliers from the table are read
// when a batch is planned, so the table must stay in place meanwhile.
void opencl_screen_set_walk(opencl_screen* screen, const opencl_walk& walk);

// Copies primes[0 .. count-1] (odd, 3 <= p < 2^62, count <= batch_lanes)
// into the slot and queues their screen; the slot must be free. Nonzero
// after a device error (its line printed).
int opencl_screen_submit(opencl_screen* screen, uint32_t slot, const uint64_t* primes, uint32_t count);
// Waits for the slot's batch and gives its flagged lanes in ascending
// order; a batch whose hit list overflowed is screened again with room for
// every lane. The slot is free afterwards. Nonzero after a device error.
int opencl_screen_collect(opencl_screen* screen, uint32_t slot, std::vector<uint32_t>* flagged);
// The primes of the slot's last batch, and the lane-steps it walked.
const uint64_t* opencl_screen_primes(const opencl_screen* screen, uint32_t slot);
uint64_t opencl_screen_lane_steps(const opencl_screen* screen, uint32_t slot);
// Batches screened again after an overflow, since the screen was opened.
uint64_t opencl_screen_overflows(const opencl_screen* screen);

// The device as one more form of the candidate interface, one batch of up
// to 64 at a time on the screen opened by opencl_form_open: for tests and
// tools that drive the search synchronously. The run itself uses the
// batches above.
extern const kernel_form opencl_kernel_form;  // "Using OpenCL device code path", width 64
int opencl_form_open(const opencl_screen_config& config);
void opencl_form_close();

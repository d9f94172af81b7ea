// Preloaded into the program (LD_PRELOAD) to make an OpenCL device fail in
// the middle of a run: the first CORVANE_TEST_GOOD_LAUNCHES kernel launches
// go to the real implementation, every later one fails as a device that has
// run out of resources would.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace {

using launch_fn = cl_int (*)(cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t*, const size_t*,
                             cl_uint, const cl_event*, cl_event*);
std::atomic<long> launches{0};

}  // namespace

extern "C" cl_int clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dimensions,
                                         const size_t* offset, const size_t* global, const size_t* local,
                                         cl_uint waits, const cl_event* wait_list, cl_event* event) {
  const char* good = getenv("CORVANE_TEST_GOOD_LAUNCHES");
  if (good && launches.fetch_add(1) >= atol(good)) return CL_OUT_OF_RESOURCES;
  static const launch_fn real = reinterpret_cast<launch_fn>(dlsym(RTLD_NEXT, "clEnqueueNDRangeKernel"));
  return real(queue, kernel, dimensions, offset, global, local, waits, wait_list, event);
}

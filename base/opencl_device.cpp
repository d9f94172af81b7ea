#include "base/opencl_device.h"

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/os_files.h"
#include "base/standard_streams.h"

// Owns its context and program, which opencl_close releases. The program stays null until the
// first successful opencl_build, and opencl_kernel_create tests for that.
struct opencl_device {
  cl_device_id id = nullptr;
  cl_context context = nullptr;
  cl_program program = nullptr;
  char name[256] = {};
  cl_uint compute_units = 0;
};
struct opencl_buffer {
  cl_mem memory;
};
struct opencl_queue {
  cl_command_queue queue;
};
struct opencl_kernel {
  cl_kernel kernel;
};

namespace {

struct device_entry {
  cl_platform_id platform;
  cl_device_id device;
};

// Every device of every platform, in the order the list shows. False with
// no platform at all (the ICD loader found no vendor).
bool all_devices(std::vector<device_entry>* devices, std::vector<cl_platform_id>* platforms) {
  cl_uint platform_count = 0;
  // The first call asks only for the count, the second fills a vector of that size.
  if (clGetPlatformIDs(0, nullptr, &platform_count) != CL_SUCCESS || platform_count == 0) return false;
  platforms->resize(platform_count);
  if (clGetPlatformIDs(platform_count, platforms->data(), nullptr) != CL_SUCCESS) return false;
  for (cl_platform_id platform : *platforms) {
    cl_uint count = 0;
    // A platform without devices answers with an error, so it is skipped and the search goes on.
    // The function can therefore return true with an empty device list, a case opencl_open tests
    // separately.
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS || count == 0) continue;
    std::vector<cl_device_id> ids(count);
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, ids.data(), nullptr) != CL_SUCCESS) continue;
    for (cl_device_id id : ids) devices->push_back({platform, id});
  }
  return true;
}

void no_platform() { fprintf(stderr, "No OpenCL platform found\n"); }

// The type must match what OpenCL defines for the property, since its size is passed along. A
// failed query yields zero, so a number prints as 0 and is_gpu answers false.
template <class value>
value device_value(cl_device_id id, cl_device_info what) {
  value result{};
  if (clGetDeviceInfo(id, what, sizeof result, &result, nullptr) != CL_SUCCESS) return value{};
  return result;
}

std::string device_text(cl_device_id id, cl_device_info what) {
  char text[256] = {};
  // The byte held back keeps the zero-filled text terminated. A string too long for the buffer
  // makes the query fail and comes back as "?".
  if (clGetDeviceInfo(id, what, sizeof text - 1, text, nullptr) != CL_SUCCESS) return "?";
  return text;
}

std::string platform_text(cl_platform_id id) {
  char text[256] = {};
  if (clGetPlatformInfo(id, CL_PLATFORM_NAME, sizeof text - 1, text, nullptr) != CL_SUCCESS) return "?";
  return text;
}

// The device type is a bit field that may carry other bits as well, such as the default-device
// bit, so the GPU bit is masked out instead of compared.
bool is_gpu(cl_device_id id) { return (device_value<cl_device_type>(id, CL_DEVICE_TYPE) & CL_DEVICE_TYPE_GPU) != 0; }

// The first GPU, else the first device.
size_t default_device(const std::vector<device_entry>& devices) {
  for (size_t i = 0; i < devices.size(); i++)
    if (is_gpu(devices[i].device)) return i;
  return 0;
}

}  // namespace

int opencl_list_devices(FILE* out) {
  std::vector<device_entry> devices;
  std::vector<cl_platform_id> platforms;
  if (!all_devices(&devices, &platforms)) {
    no_platform();
    return 1;
  }
  // A scheduler (Slurm's --gres, for one) hides GPUs through these; the
  // vendors' runtimes honour them, so the list shows what they leave.
  for (const char* name : {"CUDA_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES", "GPU_DEVICE_ORDINAL"})
    if (const char* value = getenv(name)) fprintf(out, "%s=%s: only the GPUs it leaves visible are listed\n", name, value);
  size_t next = 0;
  for (size_t p = 0; p < platforms.size(); p++) {
    fprintf(out, "Platform %zu: %s\n", p, platform_text(platforms[p]).c_str());
    for (; next < devices.size() && devices[next].platform == platforms[p]; next++) {
      cl_device_id id = devices[next].device;
      fprintf(out, "  Device %zu: %s, %s, %u compute units, %u MHz, %llu MiB\n", next,
              device_text(id, CL_DEVICE_NAME).c_str(), is_gpu(id) ? "GPU" : "not a GPU",
              device_value<cl_uint>(id, CL_DEVICE_MAX_COMPUTE_UNITS),
              device_value<cl_uint>(id, CL_DEVICE_MAX_CLOCK_FREQUENCY),
              static_cast<unsigned long long>(device_value<cl_ulong>(id, CL_DEVICE_GLOBAL_MEM_SIZE) >> 20));
    }
  }
  return 0;
}

int opencl_count_devices(uint32_t* count, uint32_t* default_index) {
  std::vector<device_entry> devices;
  std::vector<cl_platform_id> platforms;
  if (!all_devices(&devices, &platforms)) {
    no_platform();
    return 1;
  }
  *count = static_cast<uint32_t>(devices.size());
  *default_index = static_cast<uint32_t>(default_device(devices));
  return 0;
}

opencl_device* opencl_open(int32_t index) {
  std::vector<device_entry> devices;
  std::vector<cl_platform_id> platforms;
  if (!all_devices(&devices, &platforms)) {
    no_platform();
    return nullptr;
  }
  if (devices.empty() || index >= static_cast<int64_t>(devices.size())) {
    fprintf(stderr, "No OpenCL device %d: %zu found (see --list-devices)\n", index < 0 ? 0 : index, devices.size());
    return nullptr;
  }
  const size_t chosen = index >= 0 ? static_cast<size_t>(index) : default_device(devices);
  opencl_device* device = new opencl_device;
  device->id = devices[chosen].device;
  snprintf(device->name, sizeof device->name, "%s", device_text(device->id, CL_DEVICE_NAME).c_str());
  device->compute_units = device_value<cl_uint>(device->id, CL_DEVICE_MAX_COMPUTE_UNITS);
  cl_int error = CL_SUCCESS;
  device->context = clCreateContext(nullptr, 1, &device->id, nullptr, nullptr, &error);
  if (!device->context) {
    fprintf(stderr, "OpenCL device %zu (%s): cannot create a context (error %d)\n", chosen, device->name, error);
    delete device;
    return nullptr;
  }
  return device;
}

// These calls drop only this handle's references; OpenCL keeps a context alive while buffers or
// queues made in it still exist.
void opencl_close(opencl_device* device) {
  if (!device) return;
  if (device->program) clReleaseProgram(device->program);
  if (device->context) clReleaseContext(device->context);
  delete device;
}

const char* opencl_device_name(const opencl_device* device) { return device->name; }
uint32_t opencl_compute_units(const opencl_device* device) { return device->compute_units; }
bool opencl_is_gpu(const opencl_device* device) { return is_gpu(device->id); }

int opencl_build(opencl_device* device, const char* source, const char* options, const char* log_path) {
  cl_int error = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(device->context, 1, &source, nullptr, &error);
  if (!program) {
    fprintf(stderr, "OpenCL device %s: cannot load the kernel source (error %d)\n", device->name, error);
    return 1;
  }
  // Some implementations print their compiler's diagnostics on stderr as
  // well; the log file gets them, the console only the one line below.
  // Only the main thread runs while a program is built.
  const int saved_stderr = silence_standard_error();
  error = clBuildProgram(program, 1, &device->id, options, nullptr, nullptr);
  restore_standard_error(saved_stderr);
  if (error != CL_SUCCESS) {
    size_t size = 0;
    clGetProgramBuildInfo(program, device->id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string log(size, '\0');
    if (size) clGetProgramBuildInfo(program, device->id, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
    clReleaseProgram(program);
    FILE* file = os_fopen(log_path, "w");
    bool written = file && fwrite(log.c_str(), 1, strlen(log.c_str()), file) == strlen(log.c_str());
    if (file && fclose(file) != 0) written = false;
    if (written)
      fprintf(stderr, "OpenCL kernel build failed on %s (error %d): build log in %s\n", device->name, error,
              log_path);
    else
      fprintf(stderr, "OpenCL kernel build failed on %s (error %d); cannot write the build log to %s\n",
              device->name, error, log_path);
    return 1;
  }
  if (device->program) clReleaseProgram(device->program);
  device->program = program;
  return 0;
}

opencl_buffer* opencl_buffer_create(opencl_device* device, size_t bytes) {
  cl_int error = CL_SUCCESS;
  // OpenCL refuses a buffer of size 0, so an empty request gets one byte and the caller still
  // receives a valid handle.
  cl_mem memory = clCreateBuffer(device->context, CL_MEM_READ_WRITE, bytes ? bytes : 1, nullptr, &error);
  if (!memory) {
    fprintf(stderr, "OpenCL device %s: cannot allocate %zu bytes (error %d)\n", device->name, bytes, error);
    return nullptr;
  }
  return new opencl_buffer{memory};
}

void opencl_buffer_free(opencl_buffer* buffer) {
  if (!buffer) return;
  clReleaseMemObject(buffer->memory);
  delete buffer;
}

opencl_queue* opencl_queue_create(opencl_device* device) {
  cl_int error = CL_SUCCESS;
  // Properties of 0 leave out-of-order execution off; the ordering promised for a queue depends on
  // it.
  cl_command_queue queue = clCreateCommandQueue(device->context, device->id, 0, &error);
  if (!queue) {
    fprintf(stderr, "OpenCL device %s: cannot create a queue (error %d)\n", device->name, error);
    return nullptr;
  }
  return new opencl_queue{queue};
}

void opencl_queue_free(opencl_queue* queue) {
  if (!queue) return;
  clReleaseCommandQueue(queue->queue);
  delete queue;
}

opencl_kernel* opencl_kernel_create(opencl_device* device, const char* name) {
  cl_int error = CL_SUCCESS;
  // Without a built program the error keeps its initial value, so "error 0" in the message means
  // that no build came before.
  cl_kernel kernel = device->program ? clCreateKernel(device->program, name, &error) : nullptr;
  if (!kernel) {
    fprintf(stderr, "OpenCL device %s: no kernel %s (error %d)\n", device->name, name, error);
    return nullptr;
  }
  return new opencl_kernel{kernel};
}

void opencl_kernel_free(opencl_kernel* kernel) {
  if (!kernel) return;
  clReleaseKernel(kernel->kernel);
  delete kernel;
}

namespace {

int checked(cl_int error, const char* what) {
  if (error == CL_SUCCESS) return 0;
  fprintf(stderr, "OpenCL: %s failed (error %d)\n", what, error);
  return 1;
}

}  // namespace

int opencl_set_buffer(opencl_kernel* kernel, uint32_t index, opencl_buffer* buffer) {
  // OpenCL expects the address of the cl_mem handle itself, not the wrapper's, and copies the
  // handle during the call.
  return checked(clSetKernelArg(kernel->kernel, index, sizeof(cl_mem), &buffer->memory), "setting an argument");
}

int opencl_set_value(opencl_kernel* kernel, uint32_t index, const void* value, size_t bytes) {
  return checked(clSetKernelArg(kernel->kernel, index, bytes, value), "setting an argument");
}

int opencl_write(opencl_queue* queue, opencl_buffer* buffer, size_t offset, const void* host, size_t bytes) {
  if (bytes == 0) return 0;
  return checked(clEnqueueWriteBuffer(queue->queue, buffer->memory, CL_FALSE, offset, bytes, host, 0, nullptr,
                                      nullptr),
                 "a write to the device");
}

int opencl_read(opencl_queue* queue, opencl_buffer* buffer, size_t offset, void* host, size_t bytes) {
  if (bytes == 0) return 0;
  return checked(clEnqueueReadBuffer(queue->queue, buffer->memory, CL_FALSE, offset, bytes, host, 0, nullptr,
                                     nullptr),
                 "a read from the device");
}

int opencl_run(opencl_queue* queue, opencl_kernel* kernel, size_t global, size_t local) {
  if (global == 0) return 0;
  // One dimension without an offset, so global ids start at 0. A given local size must divide
  // global: 1000 items with a local size of 64 have to be passed as 1024.
  return checked(clEnqueueNDRangeKernel(queue->queue, kernel->kernel, 1, nullptr, &global, local ? &local : nullptr,
                                        0, nullptr, nullptr),
                 "a kernel launch");
}

int opencl_flush(opencl_queue* queue) { return checked(clFlush(queue->queue), "a flush"); }
int opencl_finish(opencl_queue* queue) { return checked(clFinish(queue->queue), "waiting for the device"); }

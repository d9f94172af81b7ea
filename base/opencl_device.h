// The OpenCL device layer: the platforms and devices of this machine, one
// opened device with its built program, its buffers, queues and kernels.
// Linked against the ICD loader, which finds the vendors at run time: with
// no vendor installed it reports no platform and nothing else changes, so
// a program that never asks for a device runs as if OpenCL were absent.
// Every failure prints one line on stderr and returns nonzero (or nullptr).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Prints every platform and its devices, numbered across platforms in the
// order that opencl_open takes, with name, compute units, clock and memory;
// first a line for each of CUDA_VISIBLE_DEVICES, ROCR_VISIBLE_DEVICES,
// HIP_VISIBLE_DEVICES and GPU_DEVICE_ORDINAL that is set.
// Returns 0, or 1 after the line "No OpenCL platform found" on stderr.
int opencl_list_devices(FILE* out);

// The number of devices in the list and the one that -1 opens (the first
// GPU, else the first device). Returns 0, or 1 after the line "No OpenCL
// platform found".
int opencl_count_devices(uint32_t* count, uint32_t* default_index);

struct opencl_device;
struct opencl_buffer;
struct opencl_queue;
struct opencl_kernel;

// The device of that number in the list (-1: the first GPU, else the first
// device). nullptr after its line ("No OpenCL platform found", "No OpenCL
// device N: ...") when there is none.
opencl_device* opencl_open(int32_t index);
void opencl_close(opencl_device* device);
const char* opencl_device_name(const opencl_device* device);
uint32_t opencl_compute_units(const opencl_device* device);
bool opencl_is_gpu(const opencl_device* device);

// Builds the program from source for the device. On failure writes the
// compiler's log to log_path, prints the line naming it, returns nonzero.
int opencl_build(opencl_device* device, const char* source, const char* options, const char* log_path);

// Device memory of that many bytes (nullptr after its line).
opencl_buffer* opencl_buffer_create(opencl_device* device, size_t bytes);
void opencl_buffer_free(opencl_buffer* buffer);

// An in-order queue: what is queued on it runs one after the other, and
// queues of one device run beside each other.
opencl_queue* opencl_queue_create(opencl_device* device);
void opencl_queue_free(opencl_queue* queue);

// A kernel of the built program, with its own arguments.
opencl_kernel* opencl_kernel_create(opencl_device* device, const char* name);
void opencl_kernel_free(opencl_kernel* kernel);
int opencl_set_buffer(opencl_kernel* kernel, uint32_t index, opencl_buffer* buffer);
int opencl_set_value(opencl_kernel* kernel, uint32_t index, const void* value, size_t bytes);

// Queued without waiting: host memory must stay untouched until
// opencl_finish on the queue has returned.
int opencl_write(opencl_queue* queue, opencl_buffer* buffer, size_t offset, const void* host, size_t bytes);
int opencl_read(opencl_queue* queue, opencl_buffer* buffer, size_t offset, void* host, size_t bytes);
// global work-items, rounded up by the caller to a multiple of local
// (0: the implementation's choice of local size).
int opencl_run(opencl_queue* queue, opencl_kernel* kernel, size_t global, size_t local);
// Hands the queued commands to the device, without waiting.
int opencl_flush(opencl_queue* queue);
// Waits until everything queued has completed.
int opencl_finish(opencl_queue* queue);

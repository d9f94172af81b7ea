#include "base/opencl_loader.h"

#include <windows.h>

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

namespace {

// Loaded once; a thread-safe static keeps two first calls from racing.
HMODULE library() {
  static const HMODULE module = LoadLibraryW(L"OpenCL.dll");
  return module;
}

template <typename function_type>
function_type* entry(const char* name) {
  HMODULE module = library();
  if (!module) return nullptr;
  return reinterpret_cast<function_type*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// What a call that makes an object gives without the library.
std::nullptr_t no_object(cl_int* errcode_ret) {
  if (errcode_ret) *errcode_ret = CL_INVALID_PLATFORM;
  return nullptr;
}

// -1001, CL_PLATFORM_NOT_FOUND_KHR: what an ICD loader says without a vendor.
constexpr cl_int no_platform = -1001;

}  // namespace

bool opencl_library_loaded() { return library() != nullptr; }

// Each definition matches its declaration in CL/cl.h; the entry is looked up
// once, at the first call.
#define FORWARD(result, name, failure, parameters, arguments)                 \
  CL_API_ENTRY result CL_API_CALL name parameters {                             \
    static decltype(name)* const resolved = entry<decltype(name)>(#name);       \
    return resolved ? resolved arguments : failure;                             \
  }

extern "C" {

CL_API_ENTRY cl_int CL_API_CALL clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms,
                                                 cl_uint* num_platforms) {
  static decltype(clGetPlatformIDs)* const resolved = entry<decltype(clGetPlatformIDs)>("clGetPlatformIDs");
  if (resolved) return resolved(num_entries, platforms, num_platforms);
  if (num_platforms) *num_platforms = 0;
  return no_platform;
}

FORWARD(cl_int, clGetPlatformInfo, CL_INVALID_PLATFORM,
        (cl_platform_id platform, cl_platform_info param_name, size_t param_value_size, void* param_value,
         size_t* param_value_size_ret),
        (platform, param_name, param_value_size, param_value, param_value_size_ret))
FORWARD(cl_int, clGetDeviceIDs, CL_INVALID_PLATFORM,
        (cl_platform_id platform, cl_device_type device_type, cl_uint num_entries, cl_device_id* devices,
         cl_uint* num_devices),
        (platform, device_type, num_entries, devices, num_devices))
FORWARD(cl_int, clGetDeviceInfo, CL_INVALID_DEVICE,
        (cl_device_id device, cl_device_info param_name, size_t param_value_size, void* param_value,
         size_t* param_value_size_ret),
        (device, param_name, param_value_size, param_value, param_value_size_ret))
FORWARD(cl_context, clCreateContext, no_object(errcode_ret),
        (const cl_context_properties* properties, cl_uint num_devices, const cl_device_id* devices,
         void(CL_CALLBACK* pfn_notify)(const char* errinfo, const void* private_info, size_t cb, void* user_data),
         void* user_data, cl_int* errcode_ret),
        (properties, num_devices, devices, pfn_notify, user_data, errcode_ret))
FORWARD(cl_int, clReleaseContext, CL_INVALID_CONTEXT, (cl_context context), (context))
FORWARD(cl_program, clCreateProgramWithSource, no_object(errcode_ret),
        (cl_context context, cl_uint count, const char** strings, const size_t* lengths, cl_int* errcode_ret),
        (context, count, strings, lengths, errcode_ret))
FORWARD(cl_int, clBuildProgram, CL_INVALID_PROGRAM,
        (cl_program program, cl_uint num_devices, const cl_device_id* device_list, const char* options,
         void(CL_CALLBACK* pfn_notify)(cl_program program, void* user_data), void* user_data),
        (program, num_devices, device_list, options, pfn_notify, user_data))
FORWARD(cl_int, clGetProgramBuildInfo, CL_INVALID_PROGRAM,
        (cl_program program, cl_device_id device, cl_program_build_info param_name, size_t param_value_size,
         void* param_value, size_t* param_value_size_ret),
        (program, device, param_name, param_value_size, param_value, param_value_size_ret))
FORWARD(cl_int, clReleaseProgram, CL_INVALID_PROGRAM, (cl_program program), (program))
FORWARD(cl_mem, clCreateBuffer, no_object(errcode_ret),
        (cl_context context, cl_mem_flags flags, size_t size, void* host_ptr, cl_int* errcode_ret),
        (context, flags, size, host_ptr, errcode_ret))
FORWARD(cl_int, clReleaseMemObject, CL_INVALID_MEM_OBJECT, (cl_mem memobj), (memobj))
FORWARD(cl_command_queue, clCreateCommandQueue, no_object(errcode_ret),
        (cl_context context, cl_device_id device, cl_command_queue_properties properties, cl_int* errcode_ret),
        (context, device, properties, errcode_ret))
FORWARD(cl_int, clReleaseCommandQueue, CL_INVALID_COMMAND_QUEUE, (cl_command_queue command_queue), (command_queue))
FORWARD(cl_kernel, clCreateKernel, no_object(errcode_ret),
        (cl_program program, const char* kernel_name, cl_int* errcode_ret), (program, kernel_name, errcode_ret))
FORWARD(cl_int, clReleaseKernel, CL_INVALID_KERNEL, (cl_kernel kernel), (kernel))
FORWARD(cl_int, clSetKernelArg, CL_INVALID_KERNEL,
        (cl_kernel kernel, cl_uint arg_index, size_t arg_size, const void* arg_value),
        (kernel, arg_index, arg_size, arg_value))
FORWARD(cl_int, clEnqueueWriteBuffer, CL_INVALID_COMMAND_QUEUE,
        (cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_write, size_t offset, size_t size,
         const void* ptr, cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event),
        (command_queue, buffer, blocking_write, offset, size, ptr, num_events_in_wait_list, event_wait_list, event))
FORWARD(cl_int, clEnqueueReadBuffer, CL_INVALID_COMMAND_QUEUE,
        (cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_read, size_t offset, size_t size, void* ptr,
         cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event),
        (command_queue, buffer, blocking_read, offset, size, ptr, num_events_in_wait_list, event_wait_list, event))
FORWARD(cl_int, clEnqueueNDRangeKernel, CL_INVALID_COMMAND_QUEUE,
        (cl_command_queue command_queue, cl_kernel kernel, cl_uint work_dim, const size_t* global_work_offset,
         const size_t* global_work_size, const size_t* local_work_size, cl_uint num_events_in_wait_list,
         const cl_event* event_wait_list, cl_event* event),
        (command_queue, kernel, work_dim, global_work_offset, global_work_size, local_work_size,
         num_events_in_wait_list, event_wait_list, event))
FORWARD(cl_int, clFlush, CL_INVALID_COMMAND_QUEUE, (cl_command_queue command_queue), (command_queue))
FORWARD(cl_int, clFinish, CL_INVALID_COMMAND_QUEUE, (cl_command_queue command_queue), (command_queue))

}  // extern "C"

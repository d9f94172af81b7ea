// The OpenCL entry points on Windows, where the program links no OpenCL
// library: each cl* call that base/opencl_device.cpp makes is defined here
// and goes to the vendor's OpenCL.dll (its ICD loader), loaded at the first
// call. Without the DLL, clGetPlatformIDs finds no platform and the device
// layer says so, as the Linux ICD loader does without a vendor.
#pragma once

// Whether OpenCL.dll was found and loaded (tried once).
bool opencl_library_loaded();

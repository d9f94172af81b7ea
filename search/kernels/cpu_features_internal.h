// The CPUID and XGETBV queries behind cpu_features.h, as hooks that tests
// replace to play any processor; process-wide, set only by tests.
#pragma once
#include <cstdint>

// Fills regs with EAX, EBX, ECX, EDX of CPUID for leaf (subleaf 0).
using cpuid_query_fn = void (*)(uint32_t leaf, uint32_t regs[4]);
extern cpuid_query_fn cpuid_query;
void cpuid_hardware(uint32_t leaf, uint32_t regs[4]);

// XCR0, the register states that the operating system saves; asked only
// when CPUID reports OSXSAVE, as XGETBV faults otherwise.
using xgetbv_query_fn = uint64_t (*)();
extern xgetbv_query_fn xgetbv_query;
uint64_t xgetbv_hardware();

// The processor's feature registers, as cpuid and xgetbv report them. They decide whether the
// processor, and the operating system that runs on it, can run the code of the build's CPU
// level; everything here is compiled for baseline x86-64, so it runs on any x86-64 processor.
#pragma once

#include <cstdint>

namespace nembra::platform {

struct cpu_registers {
  std::uint32_t max_leaf;           // cpuid leaf 0: eax, the highest basic leaf
  std::uint32_t leaf1_ecx;          // cpuid leaf 1: ecx
  std::uint32_t leaf7_ebx;          // cpuid leaf 7, subleaf 0: ebx; 0 when max_leaf is below 7
  std::uint32_t max_extended_leaf;  // cpuid leaf 0x80000000: eax
  std::uint32_t extended1_ecx;      // cpuid leaf 0x80000001: ecx; 0 when that leaf is absent
  std::uint64_t xcr0;  // xgetbv(0): the register state the system saves; 0 without OSXSAVE
};

// The registers of the processor that runs the call, read with cpuid and xgetbv alone (no
// call of the operating system; xgetbv only when cpuid reports OSXSAVE).
cpu_registers processor_registers();

// The registers a CPU check goes by: processor_registers() in the shipped library; the tests
// link a replacement that can report others (tests/support/fault_platform.cpp).
cpu_registers read_cpu_registers();

}  // namespace nembra::platform

// Compiled for baseline x86-64 whatever the build's level (see CMakeLists.txt).
#include "platform/cpu.h"

#include <cpuid.h>

namespace nembra::platform {

namespace {

constexpr std::uint32_t osxsave = std::uint32_t{1} << 27;  // cpuid leaf 1, ecx

std::uint64_t read_xcr0() {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (std::uint64_t{high} << 32) | low;
}

}  // namespace

cpu_registers processor_registers() {
  cpu_registers registers{};
  unsigned int a = 0, b = 0, c = 0, d = 0;
  __cpuid(0, a, b, c, d);
  registers.max_leaf = a;
  if (registers.max_leaf >= 1) {
    __cpuid(1, a, b, c, d);
    registers.leaf1_ecx = c;
  }
  if (registers.max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    registers.leaf7_ebx = b;
  }
  __cpuid(0x80000000u, a, b, c, d);
  registers.max_extended_leaf = a;
  if (registers.max_extended_leaf >= 0x80000001u) {
    __cpuid(0x80000001u, a, b, c, d);
    registers.extended1_ecx = c;
  }
  // Without OSXSAVE, xgetbv is an invalid instruction.
  if ((registers.leaf1_ecx & osxsave) != 0) registers.xcr0 = read_xcr0();
  return registers;
}

}  // namespace nembra::platform

// Compiled for baseline x86-64 whatever the build's level (see CMakeLists.txt).
#include "api/cpu_check.h"

namespace nembra {

namespace {

constexpr std::uint32_t bit(int n) { return std::uint32_t{1} << n; }

// cpuid leaf 1, ecx: SSE3, SSSE3, FMA, CMPXCHG16B, SSE4.1, SSE4.2, MOVBE, POPCNT, XSAVE,
// OSXSAVE, AVX, F16C.
constexpr std::uint32_t v3_leaf1_ecx = bit(0) | bit(9) | bit(12) | bit(13) | bit(19) | bit(20) |
                                       bit(22) | bit(23) | bit(26) | bit(27) | bit(28) | bit(29);
// cpuid leaf 7, ebx: BMI1, AVX2, BMI2.
constexpr std::uint32_t v3_leaf7_ebx = bit(3) | bit(5) | bit(8);
// cpuid leaf 0x80000001, ecx: LAHF/SAHF in 64-bit mode, LZCNT.
constexpr std::uint32_t v3_extended1_ecx = bit(0) | bit(5);
// XCR0: SSE and AVX (upper YMM) state.
constexpr std::uint64_t v3_xcr0 = 0x6;
// cpuid leaf 7, ebx: AVX512F, AVX512DQ, AVX512CD, AVX512BW, AVX512VL.
constexpr std::uint32_t v4_leaf7_ebx = bit(16) | bit(17) | bit(28) | bit(30) | bit(31);
// XCR0: also the opmask, upper ZMM0-15 and ZMM16-31 state.
constexpr std::uint64_t v4_xcr0 = 0xe6;

template <class T>
bool has_all(T value, T wanted) {
  return (value & wanted) == wanted;
}

bool runs_v3(const platform::cpu_registers& r) {
  return r.max_leaf >= 7 && r.max_extended_leaf >= 0x80000001u &&
         has_all(r.leaf1_ecx, v3_leaf1_ecx) && has_all(r.leaf7_ebx, v3_leaf7_ebx) &&
         has_all(r.extended1_ecx, v3_extended1_ecx) && has_all(r.xcr0, v3_xcr0);
}

}  // namespace

bool cpu_runs_level(const platform::cpu_registers& registers, cpu_level level) {
  switch (level) {
    case cpu_level::baseline:
      return true;
    case cpu_level::v3:
      return runs_v3(registers);
    case cpu_level::v4:
      return runs_v3(registers) && has_all(registers.leaf7_ebx, v4_leaf7_ebx) &&
             has_all(registers.xcr0, v4_xcr0);
  }
  return false;
}

bool cpu_runs_build() { return cpu_runs_level(platform::read_cpu_registers(), build_cpu_level); }

}  // namespace nembra

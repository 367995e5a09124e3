// The CPU check of the exports that make an index or a context: which processor and system
// features each level needs, and what the exports do on a machine that lacks the build's
// level, with the features injected through the tests' platform (the real machine has them).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/cpu_check.h"
#include "base/build.h"
#include "fault_injection.h"
#include "index_file_fixtures.h"
#include "index_fixtures.h"
#include "nembra.h"

namespace nembra {
namespace {

using platform::cpu_registers;
using test::fault;

constexpr std::uint32_t bit(int n) { return std::uint32_t{1} << n; }

// A processor with every feature of x86-64-v4 under a system that saves every register state
// they use.
constexpr cpu_registers every_feature = {
    .max_leaf = 0x16,
    .leaf1_ecx = 0x7ffafbff,
    .leaf7_ebx = 0xd19f4fbb,
    .max_extended_leaf = 0x80000008,
    .extended1_ecx = 0x121,
    .xcr0 = 0xe7,
};

struct feature_case {
  const char* name;
  std::function<void(cpu_registers&)> take_away;
  bool runs_v3;
  bool runs_v4;
};

const feature_case feature_cases[] = {
    {"every feature", [](cpu_registers&) {}, true, true},
    {"no AVX", [](cpu_registers& r) { r.leaf1_ecx &= ~bit(28); }, false, false},
    {"no AVX2", [](cpu_registers& r) { r.leaf7_ebx &= ~bit(5); }, false, false},
    {"no FMA", [](cpu_registers& r) { r.leaf1_ecx &= ~bit(12); }, false, false},
    {"no F16C", [](cpu_registers& r) { r.leaf1_ecx &= ~bit(29); }, false, false},
    {"no MOVBE", [](cpu_registers& r) { r.leaf1_ecx &= ~bit(22); }, false, false},
    {"no POPCNT", [](cpu_registers& r) { r.leaf1_ecx &= ~bit(23); }, false, false},
    {"no SSE4.2", [](cpu_registers& r) { r.leaf1_ecx &= ~bit(20); }, false, false},
    {"no SSSE3", [](cpu_registers& r) { r.leaf1_ecx &= ~bit(9); }, false, false},
    {"no CMPXCHG16B", [](cpu_registers& r) { r.leaf1_ecx &= ~bit(13); }, false, false},
    {"no BMI1", [](cpu_registers& r) { r.leaf7_ebx &= ~bit(3); }, false, false},
    {"no BMI2", [](cpu_registers& r) { r.leaf7_ebx &= ~bit(8); }, false, false},
    {"no LZCNT", [](cpu_registers& r) { r.extended1_ecx &= ~bit(5); }, false, false},
    {"no LAHF in 64-bit mode", [](cpu_registers& r) { r.extended1_ecx &= ~bit(0); }, false,
     false},
    {"no leaf 7", [](cpu_registers& r) { r.max_leaf = 6; }, false, false},
    {"no leaf 0x80000001", [](cpu_registers& r) { r.max_extended_leaf = 0x80000000; }, false,
     false},
    // The processor has AVX, but the system does not save its registers.
    {"no OSXSAVE", [](cpu_registers& r) { r.leaf1_ecx &= ~bit(27); r.xcr0 = 0; }, false, false},
    {"no AVX state saved", [](cpu_registers& r) { r.xcr0 = 0x3; }, false, false},
    {"no AVX512F", [](cpu_registers& r) { r.leaf7_ebx &= ~bit(16); }, true, false},
    {"no AVX512DQ", [](cpu_registers& r) { r.leaf7_ebx &= ~bit(17); }, true, false},
    {"no AVX512CD", [](cpu_registers& r) { r.leaf7_ebx &= ~bit(28); }, true, false},
    {"no AVX512BW", [](cpu_registers& r) { r.leaf7_ebx &= ~bit(30); }, true, false},
    {"no AVX512VL", [](cpu_registers& r) { r.leaf7_ebx &= ~bit(31); }, true, false},
    // AVX-512 in the processor, a system that saves only the AVX state (as many do by default
    // in virtual machines).
    {"no ZMM state saved", [](cpu_registers& r) { r.xcr0 = 0x7; }, true, false},
    {"no opmask state saved", [](cpu_registers& r) { r.xcr0 &= ~std::uint64_t{0x20}; }, true,
     false},
    {"nothing at all", [](cpu_registers& r) { r = {}; }, false, false},
};

TEST(CpuCheck, EachLevelNeedsItsFeaturesAndTheSystemsSupport) {
  for (const feature_case& c : feature_cases) {
    SCOPED_TRACE(c.name);
    cpu_registers registers = every_feature;
    c.take_away(registers);
    EXPECT_TRUE(cpu_runs_level(registers, cpu_level::baseline));
    EXPECT_EQ(cpu_runs_level(registers, cpu_level::v3), c.runs_v3);
    EXPECT_EQ(cpu_runs_level(registers, cpu_level::v4), c.runs_v4);
  }
}

TEST(CpuCheck, ThisMachineRunsTheBuildItRunsTheTestsOf) {
  // cpu_gate runs this program only where the build's level is present.
  test::fault_scope faults;
  EXPECT_TRUE(cpu_runs_level(platform::processor_registers(), build_cpu_level));
  EXPECT_TRUE(cpu_runs_build());
}

// On a machine without the build's level the exports that make an index or a context return
// null, having run nothing of the level (they allocate nothing); the constants and the destroy
// calls still work; given back the features, every call works again.
TEST(CpuCheck, WithoutTheLevelIndexesAndContextsAreRefusedAndTheConstantsStay) {
  test::fault_scope faults;
  const test::scratch_directory directory;
  const std::string path = directory.file("index");
  test::owned_index made = test::new_index();
  std::mt19937_64 random(1);
  ASSERT_EQ(nembra_index_add(made.get(), 5, test::gaussian_vector(random).data()), 0);
  ASSERT_EQ(nembra_index_save(made.get(), path.c_str()), 0);

  std::vector<cpu_registers> lacking;
  std::vector<std::string> names;
  for (const feature_case& c : feature_cases) {
    const bool runs = build_cpu_level == cpu_level::baseline ||
                      (build_cpu_level == cpu_level::v3 ? c.runs_v3 : c.runs_v4);
    if (runs) continue;
    cpu_registers registers = every_feature;
    c.take_away(registers);
    lacking.push_back(registers);
    names.push_back(c.name);
  }
  if (build_cpu_level == cpu_level::baseline) {
    ASSERT_TRUE(lacking.empty());
    test::inject_cpu_registers({});  // no feature at all: a baseline build still runs
    test::owned_index created(nembra_index_create(0, 3));
    EXPECT_NE(created, nullptr);
    return;
  }
  ASSERT_FALSE(lacking.empty());
  for (std::size_t i = 0; i < lacking.size(); ++i) {
    SCOPED_TRACE(names[i]);
    test::inject_cpu_registers(lacking[i]);
    const std::int64_t blocks = test::live_blocks();
    test::fail_nth(fault::allocation, 0);  // counts from here
    EXPECT_EQ(nembra_index_create(64, 1), nullptr);
    EXPECT_EQ(nembra_index_load(path.c_str()), nullptr);
    EXPECT_EQ(nembra_context_create(made.get(), 16), nullptr);
    EXPECT_EQ(test::calls(fault::allocation), 0u);
    EXPECT_EQ(test::live_blocks(), blocks);
    EXPECT_EQ(nembra_dim(), dim);
    EXPECT_EQ(nembra_routing_bits(), routing_bits);
    nembra_index_destroy(nullptr);
    nembra_context_destroy(nullptr);
  }
  test::clear_faults();
  test::owned_index loaded(nembra_index_load(path.c_str()));
  ASSERT_NE(loaded, nullptr);
  nembra_context* context = nembra_context_create(loaded.get(), 16);
  EXPECT_NE(context, nullptr);
  nembra_context_destroy(context);
}

}  // namespace
}  // namespace nembra

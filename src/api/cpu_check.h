// Whether the processor and its operating system can run the code of the build's CPU level.
// The exports that make an index or a context ask this first: code built for x86-64-v3 or v4
// ends a process with an invalid instruction on a processor without the level, and the
// processor's AVX or AVX-512 registers are of no use unless the system saves them.
// Compiled for baseline x86-64 (see CMakeLists.txt), like the exports that call it.
#pragma once

#include "base/build.h"
#include "platform/cpu.h"

namespace nembra {

// True when `registers` show every feature of `level` (x86-64-v3: the x86-64-v2 features,
// AVX, AVX2, BMI1, BMI2, F16C, FMA, LZCNT, MOVBE and XSAVE; x86-64-v4: those and AVX-512 F,
// BW, CD, DQ and VL) and an operating system that saves the registers they use (XCR0: SSE and
// AVX state; for v4 also the opmask and both halves of the ZMM state). Baseline x86-64 is
// always true.
bool cpu_runs_level(const platform::cpu_registers& registers, cpu_level level);

// cpu_runs_level for the build's level, from platform::read_cpu_registers(). Reads the
// registers on every call; keeps nothing.
bool cpu_runs_build();

}  // namespace nembra

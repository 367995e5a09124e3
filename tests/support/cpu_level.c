/*
 * Answers whether the running CPU has every feature a named x86-64 level needs; the baseline level
 * always passes, v4 needs all of v3 plus the AVX-512 subsets.
 */
#include "cpu_level.h"

#include <string.h>

int cpu_supports_level(const char* level) {
  /* Runs before any __builtin_cpu_supports query so the feature data is filled in. */
  __builtin_cpu_init();
  if (strcmp(level, "x86-64") == 0) return 1;
  int v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
           __builtin_cpu_supports("movbe");
  if (strcmp(level, "x86-64-v3") == 0) return v3;
  if (strcmp(level, "x86-64-v4") == 0) {
    return v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
  }
  /* Unknown level names report 0. */
  return 0;
}

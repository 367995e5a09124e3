/* Whether this machine can run code built for a CPU level. Compiled for the baseline level so
 * that the check itself runs everywhere. */
#ifndef NEMBRA_TEST_CPU_LEVEL_H
#define NEMBRA_TEST_CPU_LEVEL_H

/* 1 when the CPU (and the system, for the vector registers' state) supports `level`, one of
 * x86-64, x86-64-v3 and x86-64-v4; 0 otherwise and for any other name. */
int cpu_supports_level(const char* level);

#endif

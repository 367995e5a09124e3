/* Runs a test program only when this machine can execute its CPU level; otherwise prints why
 * and exits with 77, which CTest reports as skipped. Compiled for the baseline level so that
 * the check itself runs everywhere. Usage: cpu_gate <x86-64|x86-64-v3|x86-64-v4> program... */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int supports(const char* level) {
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
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cpu_gate <cpu level> program [arguments...]\n");
    return 2;
  }
  if (!supports(argv[1])) {
    printf("SKIPPED: this machine cannot run code built for %s; %s is not run\n", argv[1],
           argv[2]);
    return 77;
  }
  execv(argv[2], argv + 2);
  perror("cpu_gate: execv");
  return 2;
}

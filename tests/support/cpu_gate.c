/* Runs a test program only when this machine can execute its CPU level; otherwise prints why
 * and exits with 77, which CTest reports as skipped. Compiled for the baseline level so that
 * the check itself runs everywhere. Usage: cpu_gate <x86-64|x86-64-v3|x86-64-v4> program... */
#include <stdio.h>
#include <unistd.h>

#include "cpu_level.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cpu_gate <cpu level> program [arguments...]\n");
    return 2;
  }
  if (!cpu_supports_level(argv[1])) {
    printf("SKIPPED: this machine cannot run code built for %s; %s is not run\n", argv[1],
           argv[2]);
    return 77;
  }
  execv(argv[2], argv + 2);
  perror("cpu_gate: execv");
  return 2;
}

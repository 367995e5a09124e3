/* The Windows form of cpu_gate.c: runs a test program only when this machine can execute its
 * CPU level, else prints why and exits with 77 (skipped). Windows has no exec: the program runs
 * as a child process, and its exit code becomes the gate's.
 * Usage: cpu_gate <x86-64|x86-64-v3|x86-64-v4> program [arguments...] */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "cpu_level.h"

/* Appends `argument` to `line`, quoted so that the child's CommandLineToArgvW gives it back
 * unchanged: backslashes are literal except before a quote, where they are doubled. */
static wchar_t* append_argument(wchar_t* line, const wchar_t* argument) {
  if (argument[0] != L'\0' && wcspbrk(argument, L" \t\n\v\"") == NULL) {
    wcscpy(line, argument);
    return line + wcslen(argument);
  }
  *line++ = L'"';
  for (const wchar_t* c = argument;; ++c) {
    size_t backslashes = 0;
    while (*c == L'\\') {
      ++backslashes;
      ++c;
    }
    /* Before the closing quote or a quote of the argument, each backslash is doubled. */
    const size_t copies = (*c == L'\0' || *c == L'"') ? 2 * backslashes : backslashes;
    for (size_t i = 0; i < copies; ++i) *line++ = L'\\';
    if (*c == L'\0') break;
    if (*c == L'"') *line++ = L'\\';
    *line++ = *c;
  }
  *line++ = L'"';
  return line;
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == NULL || argc < 3) {
    fprintf(stderr, "usage: cpu_gate <cpu level> program [arguments...]\n");
    return 2;
  }
  char level[32] = {0};
  WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, level, sizeof level - 1, NULL, NULL);
  if (!cpu_supports_level(level)) {
    printf("SKIPPED: this machine cannot run code built for %s; %ls is not run\n", level,
           argv[2]);
    return 77;
  }

  /* Each character may need a backslash before it, plus two quotes and a space per argument. */
  size_t capacity = 1;
  for (int i = 2; i < argc; ++i) capacity += 2 * wcslen(argv[i]) + 3;
  wchar_t* line = calloc(capacity, sizeof *line);
  if (line == NULL) return 2;
  wchar_t* end = line;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) *end++ = L' ';
    end = append_argument(end, argv[i]);
  }
  *end = L'\0';

  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(argv[2], line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    fprintf(stderr, "cpu_gate: cannot start %ls (error %lu)\n", argv[2], GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 2;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  free(line);
  LocalFree(argv);
  return (int)code;
}

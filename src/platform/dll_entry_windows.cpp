// The entry point of the Windows DLLs (the link names it in place of the C runtime's DLL
// start-up). The library keeps no global state, so loading, unloading and thread starts need
// nothing done: it only reports success. Compiled for baseline x86-64, since it runs on any
// machine that loads the DLL, whatever the deliverable's CPU level.
#include <windows.h>

extern "C" BOOL WINAPI nembra_dll_entry(HINSTANCE, DWORD, LPVOID) { return TRUE; }

# What differs between the two systems the deliverables are built for: the platform layer's
# sources, the system libraries, how a shared library is linked and checked, and how the tests
# run. Each platform file sets:
#   NEMBRA_PLATFORM_EXCLUDED_SOURCES  src/platform files left out of the core: the other
#                                  system's, and the DLL entry, which only the DLL links
#   NEMBRA_OTHER_PLATFORM_SUFFIX   tests/**/*_<suffix>_test.cpp and tests/support/*_<suffix>.cpp
#                                  of the other system, left out of the test programs
#   NEMBRA_SYSTEM_LIBRARIES        what the core links besides the C and C++ runtimes
#   NEMBRA_CPU_GATE_SOURCE         the program that runs a test only where the CPU level exists
# and defines:
#   nembra_platform_shared_library(target)   link rules of one deliverable's library
#   nembra_platform_export_check(name target) the test that its exports are the header's
#   nembra_platform_native_path(out path)    `path` as the test programs must be given it
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/platform_windows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/platform_posix.cmake)
endif()

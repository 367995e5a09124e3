# Windows x86-64 (cross-built with mingw-w64, see cmake/mingw-w64-x86_64.cmake): DLLs that
# export the C interface through the header's dllexport, link the C++ and GCC runtimes
# statically and start at an entry point that only reports success; the tests run under wine.

# bcrypt: the operating system's random generator.
set(NEMBRA_SYSTEM_LIBRARIES bcrypt)
set(NEMBRA_PLATFORM_EXCLUDED_SOURCES ${PROJECT_SOURCE_DIR}/src/platform/os_posix.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/dll_entry_windows.cpp)
set(NEMBRA_OTHER_PLATFORM_SUFFIX posix)
set(NEMBRA_CPU_GATE_SOURCE ${PROJECT_SOURCE_DIR}/tests/support/cpu_gate_windows.c)

# Win64 guarantees a 16-byte aligned stack only, and GCC may spill 32- and 64-byte vectors
# with aligned moves to slots it did not realign: the assembler turns every aligned vector
# move into its unaligned form, which costs nothing on aligned data.
add_compile_options(-Wa,-muse-unaligned-vector-move)
# Windows 8 and later (GetCurrentThreadStackLimits in the tests).
add_compile_definitions(_WIN32_WINNT=0x0602 WIN32_LEAN_AND_MEAN NOMINMAX)
# No runtime DLL beside ours or the test programs: libstdc++, libgcc and winpthreads are linked
# in; only system DLLs are imported. The natural logarithm and exponential of the normal and
# node-level draws come from mingw-w64's own library, linked in too, so every Windows machine
# computes them alike. They differ from glibc's in the last bit for about 0.1% of arguments, but
# the draws only compare them with uniform values, truncate them to integers or narrow them to
# f32, which a last-bit difference changes only when the value lies within that bit of the
# comparison or rounding point: the same seed and calls give the same bytes on both systems
# (the file-exchange tests check it).
add_link_options(-static)
# The DLLs beside the programs that load them (the C smoke tests).
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
# The benchmark loads shared objects with dlopen; it is built on Linux only.
set(NEMBRA_BUILD_BENCH OFF)

# The DLL entry, compiled for baseline x86-64 whatever the deliverable's level: it is the only
# code of ours that runs when the DLL is loaded or unloaded.
add_library(nembra_dll_entry OBJECT ${PROJECT_SOURCE_DIR}/src/platform/dll_entry_windows.cpp)
target_compile_options(nembra_dll_entry PRIVATE -march=x86-64)

function(nembra_platform_shared_library target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:nembra_dll_entry>)
  # -nostartfiles and our own entry: the C runtime's DLL start-up (constructors, atexit table,
  # TLS callbacks) is not linked, so nothing else runs at load or unload. Only the symbols the
  # header marks dllexport are exported; a data import that would need start-up fix-ups
  # (auto-import) fails the link instead. The .def file serves hosts that make their own
  # import library (lib /def:nembra-d256.def with MSVC).
  target_link_options(${target} PRIVATE
    -nostartfiles -Wl,--entry,nembra_dll_entry -static-libgcc -static-libstdc++
    -Wl,--no-undefined -Wl,--exclude-all-symbols -Wl,--disable-auto-import
    -Wl,--output-def,${PROJECT_BINARY_DIR}/lib/${target}.def)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  install(FILES ${PROJECT_BINARY_DIR}/lib/${target}.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

function(nembra_platform_export_check name target)
  add_test(NAME ${name}-exports COMMAND ${CMAKE_COMMAND}
    -DLIBRARY=$<TARGET_FILE:${target}> -DHEADER=${PROJECT_SOURCE_DIR}/include/nembra.h
    -DOBJDUMP=${CMAKE_OBJDUMP}
    -P ${PROJECT_SOURCE_DIR}/tests/support/check_exports.cmake)
endfunction()

# Wine shows the host's file system as drive Z:.
function(nembra_platform_native_path out path)
  if(path STREQUAL "")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "Z:${path}" PARENT_SCOPE)
  endif()
endfunction()

if(NEMBRA_BUILD_TESTS)
  # GoogleTest from its sources (Debian's googletest package), built with this toolchain.
  set(NEMBRA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build")
  if(NOT EXISTS ${NEMBRA_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${NEMBRA_GOOGLETEST_SOURCE}: install "
      "Debian's googletest package or set NEMBRA_GOOGLETEST_SOURCE")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # It names its targets GTest::gtest and GTest::gtest_main, as find_package(GTest) does.
  add_subdirectory(${NEMBRA_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # Test programs run under wine, in a prefix of their own inside the build tree, made here
  # once so that tests starting side by side do not race to create it.
  find_program(NEMBRA_WINE NAMES wine wine64 wine-stable)
  if(NOT NEMBRA_WINE)
    message(FATAL_ERROR "The Windows tests run under wine: install wine64 and wine, or "
      "configure with -DNEMBRA_BUILD_TESTS=OFF")
  endif()
  set(NEMBRA_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
  # Quiet, and without the menu builder or the .NET and HTML engines, which a new prefix would
  # otherwise offer to download.
  set(wine_environment WINEPREFIX=${NEMBRA_WINE_PREFIX} WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${wine_environment} ${NEMBRA_WINE})
  if(NOT EXISTS ${NEMBRA_WINE_PREFIX}/system.reg)
    message(STATUS "Creating the wine prefix ${NEMBRA_WINE_PREFIX}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_environment} ${NEMBRA_WINE} wineboot --init
      RESULT_VARIABLE wine_result OUTPUT_QUIET ERROR_QUIET)
    if(NOT wine_result EQUAL 0 OR NOT EXISTS ${NEMBRA_WINE_PREFIX}/system.reg)
      message(FATAL_ERROR "wine could not create its prefix ${NEMBRA_WINE_PREFIX}")
    endif()
  endif()
endif()

# Linux: shared objects whose dynamic symbols a version script limits to the C interface.

find_package(Threads REQUIRED)
set(NEMBRA_SYSTEM_LIBRARIES Threads::Threads m)
set(NEMBRA_PLATFORM_EXCLUDED_SOURCES
  ${PROJECT_SOURCE_DIR}/src/platform/os_windows.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/dll_entry_windows.cpp)
set(NEMBRA_OTHER_PLATFORM_SUFFIX windows)
set(NEMBRA_CPU_GATE_SOURCE ${PROJECT_SOURCE_DIR}/tests/support/cpu_gate.c)

function(nembra_platform_shared_library target)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/config/exports.map -Wl,--no-undefined)
endfunction()

function(nembra_platform_export_check name target)
  add_test(NAME ${name}-exports COMMAND ${CMAKE_COMMAND}
    -DLIBRARY=$<TARGET_FILE:${target}> -DHEADER=${PROJECT_SOURCE_DIR}/include/nembra.h
    -P ${PROJECT_SOURCE_DIR}/tests/support/check_exports.cmake)
endfunction()

function(nembra_platform_native_path out path)
  set(${out} ${path} PARENT_SCOPE)
endfunction()

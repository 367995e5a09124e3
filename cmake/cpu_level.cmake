# The CPU levels a deliverable may be built for (config/*.cmake, NEMBRA_CPU_LEVEL), as the
# number the sources know them by (NEMBRA_CPU_LEVEL in src/base/build.h): x86-64 is 1,
# x86-64-v3 is 3, x86-64-v4 is 4.
function(nembra_cpu_level_number out level)
  if(level STREQUAL "x86-64-v4")
    set(${out} 4 PARENT_SCOPE)
  elseif(level STREQUAL "x86-64-v3")
    set(${out} 3 PARENT_SCOPE)
  elseif(level STREQUAL "x86-64")
    set(${out} 1 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "unknown CPU level ${level}: x86-64, x86-64-v3 or x86-64-v4")
  endif()
endfunction()

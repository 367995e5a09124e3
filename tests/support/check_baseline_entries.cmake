cmake_minimum_required(VERSION 3.25)
# Fails unless what a shared object runs before it knows the processor runs its CPU level is
# plain x86-64: no code at load time (no C++ dynamic initialiser), and no instruction beyond
# baseline x86-64 (AVX and AVX-512, BMI, LZCNT, MOVBE, POPCNT, SSE3 to SSE4.2) in the exports
# that make an index or a context, the constants, the destroy calls, the CPU check and its
# reading of the processor's registers. Run as: cmake -DLIBRARY=<path> -P
# check_baseline_entries.cmake, with -DNM=<nm> -DOBJDUMP=<objdump> for the library's format (the
# cross tools for a DLL). A DLL's own entry point runs at load and is checked with the rest.
if(NOT NM)
  set(NM nm)
endif()
if(NOT OBJDUMP)
  set(OBJDUMP objdump)
endif()
execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
if(symbols MATCHES "_GLOBAL__sub_I_[^\n]*")
  message(FATAL_ERROR "${LIBRARY} runs a dynamic initialiser when it is loaded: ${CMAKE_MATCH_0}")
endif()

execute_process(COMMAND ${OBJDUMP} -d -C --no-show-raw-insn ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
set(entries nembra_dim nembra_routing_bits nembra_index_create nembra_index_destroy
  nembra_index_load nembra_context_create nembra_context_destroy "nembra::cpu_runs_build()"
  "nembra::cpu_runs_level(" "nembra::platform::read_cpu_registers()"
  "nembra::platform::processor_registers()")
if(LIBRARY MATCHES "\\.dll$")
  list(APPEND entries nembra_dll_entry)
endif()
# Mnemonics of instructions that baseline x86-64 lacks, as objdump spells them.
set(beyond_baseline "^(v|k)|^(andn|bextr|blsi|blsmsk|blsr|bzhi|lzcnt|tzcnt|movbe|pdep|pext|rorx|sarx|shlx|shrx|mulx|popcnt|crc32|pshufb|palignr|phadd|phsub|pmaddubsw|pmulhrsw|psign|pabs|pblend|blendv?p|ptest|pcmpeqq|pcmpgtq|pcmp[ei]str|pmovzx|pmovsx|pmin(sb|sd|uw|ud)|pmax(sb|sd|uw|ud)|pmuldq|pmulld|packusdw|pinsr[bdq]|pextr[bdq]|round[ps][sd]|dpp[sd]|insertps|extractps|movntdqa|lddqu|movddup|movs[hl]dup|hadd|hsub|addsub|fisttp)")

string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(current "")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ <(.*)>:$")
    set(current "")
    foreach(entry IN LISTS entries)
      string(FIND "${CMAKE_MATCH_1}" "${entry}" at)
      if(at EQUAL 0)
        set(current "${CMAKE_MATCH_1}")
        list(APPEND found "${entry}")
      endif()
    endforeach()
  elseif(line MATCHES "^Disassembly of section")
    set(current "")
  elseif(NOT current STREQUAL "" AND line MATCHES "^ *[0-9a-f]+:\t([a-z0-9]+)")
    if(CMAKE_MATCH_1 MATCHES "${beyond_baseline}")
      message(FATAL_ERROR "${LIBRARY}: ${current} runs an instruction beyond baseline x86-64:\n${line}")
    endif()
  endif()
endforeach()
foreach(entry IN LISTS entries)
  if(NOT entry IN_LIST found)
    message(FATAL_ERROR "${LIBRARY}: ${entry} not found in the disassembly")
  endif()
endforeach()
message(STATUS "${LIBRARY}: no load-time code, and its CPU check and guarded entries are baseline x86-64")

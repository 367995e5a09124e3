# Runs each GoogleTest program with a filter that selects none of its tests and colour forced
# on (GTEST_COLOR=yes splits GoogleTest's printed summary with escape codes), and checks that
# every one fails, saying so. A program whose CPU level this machine lacks is passed over, said.
# Arguments: -DGATE=<cpu_gate> -P this file, then a CPU level and a program, for each program.
cmake_minimum_required(VERSION 3.25)

# The arguments after the script's path.
set(arguments "")
set(first -1)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(first EQUAL -1 AND CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR first "${i} + 2")
  elseif(NOT first EQUAL -1 AND i GREATER_EQUAL first)
    list(APPEND arguments "${CMAKE_ARGV${i}}")
  endif()
endforeach()
list(LENGTH arguments count)
math(EXPR odd "${count} % 2")
if(count EQUAL 0 OR odd)
  message(FATAL_ERROR "expected pairs of a CPU level and a program, got: ${arguments}")
endif()

set(checked 0)
while(arguments)
  list(POP_FRONT arguments level program)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env GTEST_COLOR=yes GTEST_FILTER=NoSuchSuite.NoSuchTest
      ${GATE} ${level} ${program}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 77)
    message(STATUS "not checked, this machine lacks ${level}: ${program}")
    continue()
  endif()
  string(FIND "${err}" "no test selected" said)
  if(NOT status EQUAL 1 OR said EQUAL -1)
    message(FATAL_ERROR "${program} with a filter that selects no test gave ${status}, "
      "where 1 and a message were expected:\n${out}${err}")
  endif()
  math(EXPR checked "${checked} + 1")
endwhile()
message(STATUS "${checked} programs fail when their filter selects no test")

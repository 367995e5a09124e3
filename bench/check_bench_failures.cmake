# Runs the benchmark against a stand-in library (stand_in_library.c) whose one named call fails,
# and checks that every failure stops it with exit status 1 and a message that names the call,
# and that nothing is left in its directory or TMPDIR. Also: a TMPDIR too long to save in stops
# it before the build with the reason, a library that cannot be loaded is named once, and every
# line it writes to stderr, progress lines aside, begins "nembra_bench:".
# Arguments: -DBENCH=<program> -DLIB_DIR=<the stand-in's directory>
# -DWORK=<a directory for this test alone>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/long_path.cmake)

file(REMOVE_RECURSE ${WORK})
set(user ${WORK}/user)
set(temporary ${WORK}/tmp)
file(MAKE_DIRECTORY ${user} ${temporary})

# Runs the benchmark on d1536 with a small workload, NEMBRA_STAND_IN_FAILS=`failing` (empty:
# none fails), TMPDIR=`tmpdir` and the arguments after those; sets status, out and err.
function(run_bench failing tmpdir)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env NEMBRA_STAND_IN_FAILS=${failing} TMPDIR=${tmpdir}
      ${BENCH} --deliverable d1536 --lib-dir ${LIB_DIR} --n 100 --queries 10 --ef 16
      --threads 2 ${ARGN}
    WORKING_DIRECTORY ${user} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# Fails the test, showing the run.
function(fail_run what)
  message(FATAL_ERROR "${what}; the benchmark gave ${status}:\n${out}\n${err}")
endfunction()

# Every line of stderr, split at carriage returns too, is empty, a progress line (indented)
# or begins "nembra_bench:".
function(expect_prefixed_stderr when)
  string(REPLACE "\r" "\n" rest "${err}")
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" end)
    if(end EQUAL -1)
      string(LENGTH "${rest}" end)
    endif()
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${rest}" ${next} -1 rest)
    string(FIND "${line}" "nembra_bench: " prefixed)
    string(FIND "${line}" "  " indented)
    if(NOT line STREQUAL "" AND NOT prefixed EQUAL 0 AND NOT indented EQUAL 0)
      fail_run("${when}: a line of stderr lacks the nembra_bench: prefix: ${line}")
    endif()
  endwhile()
endfunction()

# Nothing in the user's directory or TMPDIR.
function(expect_nothing_left when)
  file(GLOB left LIST_DIRECTORIES true ${user}/* ${user}/.* ${temporary}/* ${temporary}/.*)
  if(left)
    fail_run("${when}: files were left behind: ${left}")
  endif()
endfunction()

# A run that ends with status 1 and a message holding `said`, with nothing left behind.
function(expect_stopped when said)
  string(FIND "${err}" "nembra_bench: " prefix)
  string(FIND "${err}" "${said}" found)
  string(FIND "${out}${err}" "cannot remove" removing)
  string(FIND "${out}${err}" "terminate called" aborted)
  if(NOT status EQUAL 1 OR prefix EQUAL -1 OR found EQUAL -1)
    fail_run("${when}: expected exit status 1 and a message with \"${said}\"")
  endif()
  if(NOT removing EQUAL -1 OR NOT aborted EQUAL -1)
    fail_run("${when}: more was said than the failure")
  endif()
  expect_prefixed_stderr("${when}")
  expect_nothing_left("${when}")
endfunction()

# Each call the benchmark makes, failing: the flags that reach it and what the message says
# (<tmp> standing for TMPDIR).
set(cases
  "nembra_index_create|--file-io|nembra_index_create gave null"
  "nembra_index_add|--single-adds|nembra_index_add gave -1"
  "nembra_index_add_batch||nembra_index_add_batch gave -1"
  "nembra_context_create||nembra_context_create gave null"
  "nembra_search_batch||nembra_search_batch gave -1 at ef 16"
  "nembra_index_save|--file-io|cannot save the index to <tmp>/nembra_bench."
  "nembra_index_load|--file-io|cannot load the index back from <tmp>/nembra_bench.")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 call)
  list(GET fields 1 flags)
  list(GET fields 2 said)
  string(REPLACE "<tmp>" "${temporary}" said "${said}")
  run_bench(${call} ${temporary} ${flags})
  expect_stopped("with ${call} failing" "${said}")
  # No row of the search table comes out of a failed measurement.
  if(out MATCHES "\n +16 +[0-9]")
    fail_run("with ${call} failing: a row of the search table was printed")
  endif()
endforeach()

# With nothing failing the run succeeds, warns about k above the beam width with the prefix,
# and says where it saved.
run_bench("" ${temporary} --k 20 --file-io)
string(FIND "${err}" "nembra_bench: warning: --k 20" warned)
string(FIND "${out}" "\nfile: " file_line)
if(NOT status EQUAL 0 OR warned EQUAL -1 OR file_line EQUAL -1)
  fail_run("with nothing failing: expected a warning, a file: line and status 0")
endif()
expect_prefixed_stderr("with nothing failing")
expect_nothing_left("with nothing failing")

# A TMPDIR whose save paths pass the system's limit (4095 bytes) stops the run before the
# build, with the reason: not a system error that a later call happened to leave behind.
foreach(length IN ITEMS 4055 4070)
  long_path(long ${WORK}/long ${length})
  run_bench("" ${long} --file-io)
  expect_stopped("with a TMPDIR of ${length} bytes" "$TMPDIR is ${length} bytes long, too long")
  string(FIND "${out}" "build:" built)
  if(NOT built EQUAL -1)
    fail_run("with a TMPDIR of ${length} bytes: the index was built before the refusal")
  endif()
endforeach()

# A library that cannot be loaded: its path is said once.
set(nothing ${WORK}/no-library)
file(MAKE_DIRECTORY ${nothing})
execute_process(
  COMMAND ${BENCH} --deliverable d1536 --lib-dir ${nothing}
  WORKING_DIRECTORY ${user} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(path ${nothing}/libnembra-d1536.so.1)
expect_stopped("with no library to load" "cannot load ${path}: ")
string(REPLACE "${path}" "" without_path "${err}")
string(LENGTH "${err}" with_length)
string(LENGTH "${without_path}" without_length)
string(LENGTH "${path}" path_length)
math(EXPR times "(${with_length} - ${without_length}) / ${path_length}")
if(NOT times EQUAL 1)
  fail_run("with no library to load: its path is said ${times} times")
endif()

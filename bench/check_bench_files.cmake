# Runs the benchmark as a user would, from a directory of the user's, and checks what it does
# to files: it loads its library by the SONAME from a directory holding nothing else, saves
# (--file-io) into a directory of its own under TMPDIR, says where, and removes it, leaves a
# file it did not make as it was (one named as earlier benchmarks named their index file among
# them), and stops before any work, having made nothing, when TMPDIR cannot take a directory.
# It saves in a TMPDIR as long as a save's paths allow, and refuses one byte more before the
# build.
# Arguments: -DBENCH=<program> -DLIBRARY=<the deliverable's SONAME file> -DDELIVERABLE=dNNN
# -DWORK=<a directory for this test alone>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/long_path.cmake)

file(REMOVE_RECURSE ${WORK})
set(user ${WORK}/user)
set(temporary ${WORK}/tmp)
set(lib ${WORK}/lib)
file(MAKE_DIRECTORY ${user} ${temporary} ${lib})
get_filename_component(soname ${LIBRARY} NAME)
file(REAL_PATH ${LIBRARY} library_file)
file(COPY_FILE ${library_file} ${lib}/${soname})
set(users_file ${user}/nembra_bench_${DELIVERABLE}.idx)
file(WRITE ${users_file} "a file of the user's\n")

# Runs the benchmark in the user's directory with TMPDIR set; sets status and output.
function(run_bench tmpdir)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${tmpdir}
      ${BENCH} --deliverable ${DELIVERABLE} --lib-dir ${lib} --n 500 --queries 10 --ef 16
      --threads 2 --file-io
    WORKING_DIRECTORY ${user} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status ${status} PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

# The user's directory holds the user's file alone, unchanged, and `tmpdir` nothing.
function(expect_files_untouched when tmpdir)
  file(GLOB left LIST_DIRECTORIES true ${user}/* ${user}/.* ${tmpdir}/* ${tmpdir}/.*)
  if(NOT left STREQUAL users_file)
    message(FATAL_ERROR "${when}: expected only ${users_file}, found: ${left}")
  endif()
  file(READ ${users_file} content)
  if(NOT content STREQUAL "a file of the user's\n")
    message(FATAL_ERROR "${when}: ${users_file} was changed to: ${content}")
  endif()
endfunction()

# A run that succeeds and says it saved into a directory of its own made in `tmpdir`:
# <tmpdir>/nembra_bench.XXXXXX/index.idx, which is gone afterwards.
function(expect_saved_in tmpdir when)
  if(NOT status EQUAL 0 OR NOT output MATCHES "\nfile: [0-9.]+ MB in ([^\n]*); save ")
    message(FATAL_ERROR "${when}: the benchmark with --file-io gave ${status}:\n${output}")
  endif()
  set(saved "${CMAKE_MATCH_1}")
  set(prefix "${tmpdir}/nembra_bench.")
  string(LENGTH "${prefix}" prefix_length)
  string(LENGTH "${saved}" saved_length)
  string(FIND "${saved}" "${prefix}" at)
  string(FIND "${saved}" "/index.idx" name_at REVERSE)
  math(EXPR name_expected_at "${prefix_length} + 6")  # after XXXXXX
  math(EXPR expected_length "${name_expected_at} + 10")  # /index.idx
  if(NOT at EQUAL 0 OR NOT saved_length EQUAL expected_length OR
     NOT name_at EQUAL name_expected_at)
    message(FATAL_ERROR "${when}: the index was saved to ${saved}, not in a directory "
      "${prefix}XXXXXX of its own:\n${output}")
  endif()
  if(EXISTS "${saved}")
    message(FATAL_ERROR "${when}: ${saved} was left behind")
  endif()
  expect_files_untouched("${when}" "${tmpdir}")
endfunction()

run_bench(${temporary})
expect_saved_in(${temporary} "a run with --file-io")

run_bench(${WORK}/missing)
string(FIND "${output}" "nembra_bench: --file-io: cannot make a directory in ${WORK}/missing" named)
string(FIND "${output}" "build:" built)
if(NOT status EQUAL 1 OR named EQUAL -1 OR NOT built EQUAL -1)
  message(FATAL_ERROR
    "with TMPDIR missing the benchmark should stop before the build, naming it; it gave "
    "${status}:\n${output}")
endif()
expect_files_untouched("after a run whose TMPDIR is missing" ${temporary})

# The longest TMPDIR a save's paths allow, 4046 bytes: its temporary file,
# .nembra-<16 hex digits>.tmp in nembra_bench.XXXXXX/, then has a path of 4095 bytes, the most
# a path may have. It saves there; a TMPDIR one byte longer is refused before the build.
long_path(base ${WORK}/long 4044)
set(longest "${base}/y")
set(too_long "${base}/zz")
file(MAKE_DIRECTORY "${longest}" "${too_long}")
run_bench("${longest}")
expect_saved_in("${longest}" "with a TMPDIR of 4046 bytes")
run_bench("${too_long}")
string(FIND "${output}" "$TMPDIR is 4047 bytes long, too long to save in" refused)
string(FIND "${output}" "build:" built)
if(NOT status EQUAL 1 OR refused EQUAL -1 OR NOT built EQUAL -1)
  message(FATAL_ERROR "with a TMPDIR of 4047 bytes the benchmark should stop before the build, "
    "saying why; it gave ${status}:\n${output}")
endif()
expect_files_untouched("with a TMPDIR of 4047 bytes" "${too_long}")

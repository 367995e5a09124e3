# Runs the benchmark as a user would, from a directory of the user's, and checks what it does
# to files: it loads its library by the SONAME from a directory holding nothing else, saves
# (--file-io) into a directory of its own under TMPDIR and removes it, leaves a file it did not
# make as it was (one named as earlier benchmarks named their index file among them), and
# stops before any work, having made nothing, when TMPDIR cannot take a directory.
# Arguments: -DBENCH=<program> -DLIBRARY=<the deliverable's SONAME file> -DDELIVERABLE=dNNN
# -DWORK=<a directory for this test alone>.
cmake_minimum_required(VERSION 3.25)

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

# The user's directory holds the user's file alone, unchanged, and TMPDIR nothing.
function(expect_files_untouched when)
  file(GLOB left LIST_DIRECTORIES true ${user}/* ${user}/.* ${temporary}/* ${temporary}/.*)
  if(NOT left STREQUAL users_file)
    message(FATAL_ERROR "${when}: expected only ${users_file}, found: ${left}")
  endif()
  file(READ ${users_file} content)
  if(NOT content STREQUAL "a file of the user's\n")
    message(FATAL_ERROR "${when}: ${users_file} was changed to: ${content}")
  endif()
endfunction()

run_bench(${temporary})
if(NOT status EQUAL 0 OR NOT output MATCHES "\nfile: [0-9.]+ MB; save")
  message(FATAL_ERROR "the benchmark with --file-io gave ${status}:\n${output}")
endif()
expect_files_untouched("after a run with --file-io")

run_bench(${WORK}/missing)
if(NOT status EQUAL 1 OR
   NOT output MATCHES "nembra_bench: --file-io: cannot make a directory in ${WORK}/missing"
   OR output MATCHES "build:")
  message(FATAL_ERROR
    "with TMPDIR missing the benchmark should stop before the build, naming it; it gave "
    "${status}:\n${output}")
endif()
expect_files_untouched("after a run whose TMPDIR is missing")

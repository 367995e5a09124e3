# Test programs: one GoogleTest program per deliverable, compiled for that deliverable's CPU
# level and run through cpu_gate, which skips it on a machine that lacks the level.

add_executable(nembra_cpu_gate ${NEMBRA_CPU_GATE_SOURCE} ${CMAKE_CURRENT_LIST_DIR}/support/cpu_level.c)
include(${CMAKE_CURRENT_LIST_DIR}/../fuzz/corpus_replay.cmake)

file(GLOB_RECURSE NEMBRA_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp ${CMAKE_CURRENT_LIST_DIR}/support/*.cpp)
# Tests and fixtures that only one system can build are named for it: *_posix_test.cpp and
# support/*_posix.cpp, *_windows_test.cpp and support/*_windows.cpp.
list(FILTER NEMBRA_TEST_SOURCES EXCLUDE REGEX
  "_${NEMBRA_OTHER_PLATFORM_SUFFIX}(_test)?\\.cpp$")

# The main of every GoogleTest program, the benchmark's too: a run whose filter selects no test
# fails. Each program that links it is listed in NEMBRA_GTEST_PROGRAMS (as its CPU level and
# its file), whose empty-filter test checks that it does.
list(REMOVE_ITEM NEMBRA_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/support/test_main.cpp)
add_library(nembra_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/support/test_main.cpp)
target_link_libraries(nembra_test_main PUBLIC GTest::gtest)

# Test sources that use none of a deliverable's build constants: they do not include
# base/build.h, directly or through a header, and build.h refuses to compile without the
# constants. They are compiled once per CPU level and linked into each test program of that
# level; every other test source is compiled for each deliverable.
set(NEMBRA_LEVEL_TEST_SOURCES "")
foreach(source IN ITEMS base/check_test.cpp base/containers_test.cpp base/random_test.cpp
    platform/fan_out_test.cpp platform/thread_test.cpp search/topk_heap_test.cpp
    support/fault_platform.cpp support/reference/int8_value_reference.cpp
    support/thread_stack_posix.cpp support/thread_stack_windows.cpp)
  if(${CMAKE_CURRENT_LIST_DIR}/${source} IN_LIST NEMBRA_TEST_SOURCES)
    list(APPEND NEMBRA_LEVEL_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${source})
  endif()
endforeach()
set(NEMBRA_DELIVERABLE_TEST_SOURCES ${NEMBRA_TEST_SOURCES})
list(REMOVE_ITEM NEMBRA_DELIVERABLE_TEST_SOURCES ${NEMBRA_LEVEL_TEST_SOURCES})

# The test programs are unity builds: the sources of one folder of tests/ (api, base, ...,
# support with its reference/) are compiled as one unit, which reads the shared headers once.
# So a name that a source defines for itself, in its anonymous namespace, is defined by no
# other source of that folder: the two would meet in one unit, as one overload set or as a
# definition made twice. The sources named for one system are compiled alone: the system's
# headers that they include define macros (windows.h's above all) that would reach every
# source after them in a unit.
foreach(source IN LISTS NEMBRA_TEST_SOURCES)
  if(NOT source MATCHES "_(posix|windows)(_test)?\\.cpp$")
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_LIST_DIR} ${source})
    string(REGEX REPLACE "/.*" "" folder "${relative}")
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${folder})
  endif()
endforeach()

# The test programs' own sources are optimized less than the library they test: the work of
# a test is the library's, which keeps the build type's optimization, while compiling the
# test sources for every deliverable is most of a build's time. Neither level changes a
# result: no build contracts or reorders floating-point operations.
set(NEMBRA_TEST_OPTIMIZATION -O1)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(NEMBRA_TEST_OPTIMIZATION "")
endif()

# Index files that other builds of the same tree wrote (Linux and Windows): each test program
# writes its own into file-exchange/ and, when this names another build's file-exchange/,
# loads theirs and compares.
set(NEMBRA_FILE_EXCHANGE_FROM "" CACHE PATH
  "Another build's file-exchange directory, whose index files the tests load and compare")

# The test sources of NEMBRA_LEVEL_TEST_SOURCES for one CPU level, made by the first
# deliverable of that level.
function(nembra_add_level_test_objects level)
  set(objects nembra_test_objects_${level})
  if(TARGET ${objects})
    return()
  endif()
  add_library(${objects} OBJECT ${NEMBRA_LEVEL_TEST_SOURCES})
  target_include_directories(${objects} PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/support)
  target_compile_definitions(${objects} PRIVATE NEMBRA_BUILDING_LIBRARY=1)
  target_compile_options(${objects} PRIVATE -march=${level} ${NEMBRA_TEST_OPTIMIZATION})
  target_link_libraries(${objects} PRIVATE GTest::gtest)
  set_target_properties(${objects} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

function(nembra_add_tests name level)
  set(program nembra_tests_${name})
  nembra_add_level_test_objects(${level})
  add_executable(${program} ${NEMBRA_DELIVERABLE_TEST_SOURCES})
  target_compile_options(${program} PRIVATE ${NEMBRA_TEST_OPTIMIZATION})
  target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/support)
  target_link_libraries(${program} PRIVATE nembra_test_objects_${level} nembra_core_${name}
    GTest::gtest nembra_test_main)
  set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  add_test(NAME ${name} COMMAND nembra_cpu_gate ${level} $<TARGET_FILE:${program}>)
  nembra_platform_native_path(exchange_out ${PROJECT_BINARY_DIR}/file-exchange)
  nembra_platform_native_path(exchange_in "${NEMBRA_FILE_EXCHANGE_FROM}")
  # The running time grows with the dimension (d3072's program runs longest by far), and
  # CTest starts the tests of higher cost first: so the longest runs beside the short ones
  # instead of alone at the end.
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 COST ${NEMBRA_DIM} ENVIRONMENT
    "NEMBRA_FILE_EXCHANGE_OUT=${exchange_out};NEMBRA_FILE_EXCHANGE_IN=${exchange_in}")
  set_property(GLOBAL APPEND PROPERTY NEMBRA_GTEST_PROGRAMS ${level} $<TARGET_FILE:${program}>)

  nembra_platform_export_check(${name} nembra-${name})

  # Nothing runs at load time, and the CPU check and what runs before it are baseline x86-64.
  add_test(NAME ${name}-baseline-entries COMMAND ${CMAKE_COMMAND}
    -DLIBRARY=$<TARGET_FILE:nembra-${name}> -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP}
    -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/support/check_baseline_entries.cmake)

  # The header compiles as C, and a C program links against the shared object.
  add_executable(nembra_c_smoke_${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/support/c_smoke.c)
  target_include_directories(nembra_c_smoke_${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(nembra_c_smoke_${name} PRIVATE
    EXPECTED_DIM=${NEMBRA_DIM} EXPECTED_ROUTING_BITS=${NEMBRA_ROUTING_BITS})
  set_target_properties(nembra_c_smoke_${name} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
  target_link_libraries(nembra_c_smoke_${name} PRIVATE nembra-${name})
  add_test(NAME ${name}-c-smoke
    COMMAND nembra_cpu_gate ${level} $<TARGET_FILE:nembra_c_smoke_${name}>)
  set_tests_properties(${name}-c-smoke PROPERTIES SKIP_RETURN_CODE 77)

  # The index file fuzz target's corpus, replayed in the builds it is fuzzed in.
  if(name STREQUAL "d256" OR name STREQUAL "d384")
    nembra_add_corpus_replay(${name} ${level})
  endif()
endfunction()

# What `cmake --install` gives: exactly the files a consumer needs, under the versioned names.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  string(REPLACE ";" "," installed_deliverables "${NEMBRA_DELIVERABLES}")
  add_test(NAME install COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DPREFIX=${PROJECT_BINARY_DIR}/install-check -DCONFIG=$<CONFIG>
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DDELIVERABLES=${installed_deliverables}
    -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/support/check_install.cmake)
endif()

# Every GoogleTest program fails when its filter selects no test, whatever GTEST_COLOR says
# (support/test_main.cpp). Added once every program is known (see the project's CMakeLists).
function(nembra_add_empty_filter_test)
  get_property(programs GLOBAL PROPERTY NEMBRA_GTEST_PROGRAMS)
  add_test(NAME empty-filter COMMAND ${CMAKE_COMMAND} -DGATE=$<TARGET_FILE:nembra_cpu_gate>
    -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/support/check_empty_filter.cmake ${programs})
endfunction()

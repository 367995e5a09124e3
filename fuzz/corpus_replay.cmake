# The test build's side of the fuzz target (fuzz/): a program that writes a seed corpus of
# index files with the library, and a replay of every corpus file through the fuzz target with
# a plain main, run by CTest after the corpus is written. The corpus is made at test time in
# the build tree, so no index file is kept in the repository.

set(NEMBRA_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

function(nembra_add_corpus_replay name level)
  set(seeds nembra_fuzz_seeds_${name})
  add_executable(${seeds} ${NEMBRA_FUZZ_DIR}/make_seed_corpus.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/platform.cpp)
  target_link_libraries(${seeds} PRIVATE nembra_core_${name})

  set(replay nembra_fuzz_replay_${name})
  add_executable(${replay} ${NEMBRA_FUZZ_DIR}/parse_index_file_fuzz.cpp
    ${NEMBRA_FUZZ_DIR}/replay_main.cpp ${PROJECT_SOURCE_DIR}/tests/support/graph_invariants.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/platform.cpp)
  target_include_directories(${replay} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${replay} PRIVATE nembra_core_${name})

  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus-${name})
  add_test(NAME ${name}-fuzz-seeds
    COMMAND nembra_cpu_gate ${level} $<TARGET_FILE:${seeds}> ${corpus})
  add_test(NAME ${name}-fuzz-replay
    COMMAND nembra_cpu_gate ${level} $<TARGET_FILE:${replay}> ${corpus})
  set_tests_properties(${name}-fuzz-seeds PROPERTIES SKIP_RETURN_CODE 77
    FIXTURES_SETUP fuzz_corpus_${name})
  set_tests_properties(${name}-fuzz-replay PROPERTIES SKIP_RETURN_CODE 77
    FIXTURES_REQUIRED fuzz_corpus_${name})
endfunction()

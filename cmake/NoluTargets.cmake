# Warning policy for our own code: third-party headers come in as system
# includes, so -Werror only ever fires on what we wrote.
function(nolu_warnings target)
  # g++ 12 reports -Wmismatched-new-delete inside asio's coroutine frame
  # allocator when it inlines coroutines at -O2: a known false positive that
  # depends only on inlining decisions, so it is not an error of ours.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<CXX_COMPILER_ID:GNU>:-Wno-interference-size -Wno-mismatched-new-delete>)
endfunction()

# nolu_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(nolu_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  nolu_warnings(${name})
endfunction()

# nolu_test(name SOURCES ... DEPS ...): one GoogleTest binary registered with ctest.
function(nolu_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Header-only helpers every suite may use (scratch directories, ...).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  nolu_warnings(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# nolu_fuzzer(name SOURCES ... DEPS ...): a libFuzzer binary fuzz_<name> in build/fuzz.
function(nolu_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  nolu_warnings(fuzz_${name})
endfunction()

# nolu_benchmark(name SOURCES ... DEPS ...): a Google Benchmark binary bench_<name> in build/bench.
function(nolu_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  nolu_warnings(bench_${name})
endfunction()

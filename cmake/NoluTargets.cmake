# Warning policy for our own code: third-party headers come in as system
# includes, so a warning only ever names what we wrote. Warnings are errors
# only where the project's own checks ask for it (scripts/test, and so CI,
# turns NOLU_WERROR on): a user's build of any type, with another compiler
# version's flow analysis, must not fail on a warning.
option(NOLU_WERROR "Treat warnings in our own code as errors (the project's checks)" OFF)
function(nolu_warnings target)
  # g++ 12 reports -Wmismatched-new-delete inside asio's coroutine frame
  # allocator when it inlines coroutines at -O2: a known false positive that
  # depends only on inlining decisions, so it is not an error of ours.
  # Its flow warnings (-Wrestrict, -Wstringop-overread/-overflow,
  # -Warray-bounds, -Wmaybe-uninitialized) come from value ranges and paths
  # it derives after inlining; at -O3 and -Os they fire inside libstdc++'s
  # string, vector, map and optional code on sound callers (a length it
  # cannot prove non-negative, an engaged optional it takes for empty), so
  # those build types leave them out. RelWithDebInfo and Debug keep them.
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${NOLU_WERROR}>:-Werror>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-interference-size -Wno-mismatched-new-delete>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release,MinSizeRel>>:-Wno-restrict -Wno-stringop-overread
      -Wno-stringop-overflow -Wno-array-bounds -Wno-maybe-uninitialized>)
endfunction()

# nolu_unity(target [BATCH n]): compile the target's sources n to a
# translation unit, all of them in one by default (NOLU_UNITY, on by
# default). Most of a source's compile time goes to the headers it shares
# with its neighbours and to the templates (coroutine frames, asio, gRPC)
# they instantiate in every file; a unit parses and instantiates them once.
# Names at namespace scope of one file must then not collide with another's of the
# target (their anonymous namespaces meet in one unit). NOLU_UNITY=OFF
# compiles every file on its own, e.g. to check that each includes what it
# uses.
#
# A test binary's files all include the same fixtures, GoogleTest, asio and
# the layer under test, and its code is compiled with little optimisation,
# so most of a unit's time is what the files share: test binaries take up to
# 24 files a unit (one unit for each of today's suites; nolu_ll_test's 14
# files take 28 % less CPU time as one unit than as two). Libraries compile
# as one unit each: built cold on 2 cores, the Release libraries took 456
# CPU-seconds so against 651 at eight files a unit (230 s wall against 327),
# the inode layer's 42 files 81 against 177. A library's files may then
# inline each other's functions, as link-time optimisation would.
option(NOLU_UNITY "Compile libraries and test binaries several sources per translation unit" ON)
function(nolu_unity target)
  cmake_parse_arguments(A "" "BATCH" "" ${ARGN})
  if(NOT DEFINED A_BATCH)
    set(A_BATCH 0)
  endif()
  if(NOLU_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${A_BATCH})
    # g++ takes a file included into the unit for a header, and warns that
    # types built on its anonymous namespace (coroutine frames of its
    # lambdas) have no linkage; within one unit that is what they should do.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# nolu_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]): a static
# library whose sources compile a few per translation unit (nolu_unity).
function(nolu_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  nolu_warnings(${name})
  nolu_unity(${name})
endfunction()

set(NOLU_ADD_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/NoluAddSuites.cmake)

# nolu_test(name SOURCES ... DEPS ... [LIBRARY lib] [BATCH n]): one GoogleTest binary
# registered with ctest one suite a test (NoluAddSuites.cmake), named
# "<lib>.<Suite>", where <lib> is the library under test (LIBRARY, or else
# the first of DEPS), so `ctest -R '^nolu_ll\.'` runs one library's suites.
# One test of a suite runs with the binary itself:
# `build/tests/nolu_ll/nolu_ll_test --gtest_filter='Suite.Name'`.
function(nolu_test name)
  cmake_parse_arguments(A "" "LIBRARY;BATCH" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LIBRARY)
    list(GET A_DEPS 0 A_LIBRARY)
  endif()
  if(NOT A_BATCH)
    set(A_BATCH 24)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Header-only helpers every suite may use (scratch directories, ...).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  nolu_warnings(${name})
  # Test files share their fixtures' headers even more than library sources.
  # Units stay at 24 files by default so that two compile jobs fit a small
  # machine's memory; BATCH raises it for a binary measured to fit (the
  # inode layer's 37 files: 2.1 GB).
  nolu_unity(${name} BATCH ${A_BATCH})
  # A Release build compiles its test binaries' own code unoptimised: the
  # code under test (the libraries) keeps the build type's optimisation, the
  # test's own code needs none of it. Side by side, a test unit takes 8 %
  # less CPU time at -O0 than at -Og with g++ 12 and 20 % less with clang 14
  # under the sanitizers (which takes -Og for -O1); -O1 costs 15 % more than
  # -Og, -O3 40 % more than -O1.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O0>)
  # Listed when the binary links, as gtest_discover_tests does; until then
  # ctest reports the binary as not built.
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D BINARY=$<TARGET_FILE:${name}> -D PREFIX=${A_LIBRARY}.
            -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -D TIMEOUT=900 -D OUT=${suites_file}
            -P ${NOLU_ADD_SUITES_SCRIPT}
    BYPRODUCTS ${suites_file}
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE ${include_file}
    "if(EXISTS [==[${suites_file}]==])\n"
    "  include([==[${suites_file}]==])\n"
    "else()\n"
    "  add_test([==[${A_LIBRARY}.${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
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

# nolu_benchmark(name SOURCES ... DEPS ... [OWN_MAIN]): a Google Benchmark
# binary bench_<name> in build/bench, with Google Benchmark's main unless the
# sources define theirs (OWN_MAIN). Its sources compile as one translation
# unit (names at namespace scope must differ between its files, as in a
# unity library): benchmark files share the layers' headers, which are most
# of each file's compile time (the inode layer's six took 109 CPU-seconds
# on their own, 38 as one unit), so bench/ groups its files into a few
# binaries by the headers they parse.
function(nolu_benchmark name)
  cmake_parse_arguments(A "OWN_MAIN" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  if(NOT A_OWN_MAIN)
    target_link_libraries(bench_${name} PRIVATE benchmark::benchmark_main)
  endif()
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  nolu_warnings(bench_${name})
  nolu_unity(bench_${name} BATCH 24)
  # NOLU_BENCH_SMOKE: the benchmarks' own code at -Og, for a run that only
  # checks that each benchmark runs (CI); the libraries under them keep the
  # build type's flags, so ccache shares them with the other builds. Cold on
  # 2 cores, -Og took the four units 66-70 CPU-seconds against 94-103 at
  # -O2 and the smoke run about as long; -O0 compiled no faster (74) and
  # doubled the run (52 -> 99: the benchmarks' setup, building thousands
  # of inodes and files, runs the layers' templates instantiated here).
  if(NOLU_BENCH_SMOKE)
    target_compile_options(bench_${name} PRIVATE -Og)
    # For the few benchmarks whose fixed pass counts would dwarf the run.
    target_compile_definitions(bench_${name} PRIVATE NOLU_BENCH_SMOKE)
  endif()
endfunction()

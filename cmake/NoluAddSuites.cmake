# Run after a test binary links (cmake -P): lists its GoogleTest suites and
# writes one ctest test per suite, "<PREFIX><Suite>", running that suite's
# tests in one process.
#
# One process per suite rather than per test: the service tests share one
# fake service per process (a fresh organisation per test), and starting the
# fake costs more than most of the tests that use it.
#
# Inputs: BINARY (the test binary), PREFIX, WORKING_DIR, TIMEOUT (seconds
# per suite), OUT (the file ctest includes).
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${BINARY} failed (${rc}):\n${listing}${listing_err}")
endif()

# Suite lines start in the first column ("Suite." or "Prefix/Suite/0.  #
# TypeParam = ..."); test lines are indented. A suite's name never holds
# brackets or semicolons (C++ identifiers and '/'), so it needs no escaping.
string(REPLACE "\n" ";" lines "${listing}")
# Each suite's COST is its number of tests, so that a first run, with no
# timings recorded yet, starts the long suites first.
set(suites "")
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ")
    if(NOT current STREQUAL "")
      math(EXPR "tests_${current}" "${tests_${current}} + 1")
    endif()
    continue()
  endif()
  # gtest_main announces itself first.
  if(line STREQUAL "" OR line MATCHES "^Running main\\(\\) from ")
    continue()
  endif()
  string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
  if(suite STREQUAL line OR NOT suite MATCHES "^[A-Za-z0-9_/]+$")
    message(FATAL_ERROR "unexpected line in the test listing of ${BINARY}: '${line}'")
  endif()
  # A disabled suite stays disabled; its filter would run none of it anyway.
  if(suite MATCHES "^DISABLED_")
    set(current "")
    continue()
  endif()
  set(current "${suite}")
  set("tests_${suite}" 0)
  list(APPEND suites "${suite}")
endforeach()
if(suites STREQUAL "")
  message(FATAL_ERROR "${BINARY} lists no test suite")
endif()

set(script "")
foreach(suite IN LISTS suites)
  set(name "${PREFIX}${suite}")
  string(APPEND script
    "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${suite}.*]==] --gtest_brief=1)\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " TIMEOUT ${TIMEOUT} COST ${tests_${suite}})\n")
endforeach()
file(WRITE "${OUT}" "${script}")

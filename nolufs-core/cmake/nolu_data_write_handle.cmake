# The per-repository change writer, in two targets:
#   nolu_data_bookmarks     bookmark patterns and the choice of bookmarks to
#                           move. Asio-free: builds in every configuration,
#                           clang 14 included.
#   nolu_data_write_handle  the write handle over a repository's state lock,
#                           its change operations and bookmark moves, and the
#                           split of a service change record into checkout
#                           parts. Needs the runtime and the service client,
#                           so it is skipped with NOLU_PORTABLE_ONLY.
# RE2 runs the regular-expression reading of bookmark patterns that the
# tests, the fuzzer and the benchmark compare the matcher with; the
# libraries do not use it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)

nolu_library(nolu_data_bookmarks
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/write_handle/bookmark_glob.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/write_handle/bookmark_selection.cpp
  DEPS nolu_core_model)

if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_data_write_handle
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/write_handle/checkout_parts.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/write_handle/write_handle.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/write_handle/write_guard.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/write_handle/move_bookmarks.cpp
    DEPS nolu_data_bookmarks nolu_data_base nolu_data_keys nolu_platform nolu_sdk_vcs)
endif()

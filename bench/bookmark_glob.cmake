# Bookmark patterns: compiling and matching a listing with the direct
# matcher, against the same patterns as regular expressions run by RE2.
if(TARGET nolu_data_bookmarks)
  nolu_benchmark(bookmark_glob SOURCES ${CMAKE_CURRENT_LIST_DIR}/bookmark_glob_bench.cpp
    DEPS nolu_data_bookmarks PkgConfig::RE2)
  target_include_directories(bench_bookmark_glob PRIVATE ${CMAKE_SOURCE_DIR}/tests/nolu_data_write_handle)
endif()

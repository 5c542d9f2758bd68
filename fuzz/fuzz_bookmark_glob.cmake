# Bookmark patterns: the direct matcher against the regular-expression
# reading run by RE2.
nolu_fuzzer(bookmark_glob SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_bookmark_glob.cpp
  DEPS nolu_data_bookmarks PkgConfig::RE2)
target_include_directories(fuzz_bookmark_glob PRIVATE ${CMAKE_SOURCE_DIR}/tests/nolu_data_write_handle)

# Ignore rules: compile arbitrary rule text, match arbitrary paths.
nolu_fuzzer(ignore SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ignore.cpp DEPS nolu_ignore_tracker)

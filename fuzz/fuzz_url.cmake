# URL parser: parse, serialise, reparse.
nolu_fuzzer(url SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_url.cpp DEPS nolu_url)

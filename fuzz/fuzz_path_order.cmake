# The order of calls by path against its reference model; the model is
# shared with the property test in tests/platform.
nolu_fuzzer(path_order SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_path_order.cpp DEPS nolu_platform_base)
target_include_directories(fuzz_path_order PRIVATE ${CMAKE_SOURCE_DIR}/tests/platform)

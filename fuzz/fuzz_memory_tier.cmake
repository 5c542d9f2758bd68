# The hybrid cache's memory tier against a model of its guarantees.
nolu_fuzzer(memory_tier SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_memory_tier.cpp DEPS nolu_hybrid_cache_base)
target_include_directories(fuzz_memory_tier PRIVATE ${CMAKE_SOURCE_DIR}/tests/hybrid_cache)

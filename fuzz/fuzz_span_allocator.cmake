# The span allocator of the memory-mapped heap against a reference model; the
# model is shared with the property test in tests/storage.
nolu_fuzzer(span_allocator SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_span_allocator.cpp DEPS nolu_mmap_heap)
target_include_directories(fuzz_span_allocator PRIVATE ${CMAKE_SOURCE_DIR}/tests/storage ${CMAKE_SOURCE_DIR}/tests/support)

# Layout documents: read, validate, resolve and walk the trie.
nolu_fuzzer(layout SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_layout.cpp DEPS nolu_core_model)

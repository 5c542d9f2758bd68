# Tree-entry and stored-oid cache records.
nolu_fuzzer(record SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_record.cpp DEPS nolu_core_model)

nolu_fuzzer(wire SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_wire.cpp DEPS nolu_vcs_proto)

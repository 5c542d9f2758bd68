# Shell parser and arithmetic: no crash, no hang, error positions inside the input.
nolu_fuzzer(shell_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_shell_parse.cpp DEPS nolu_shell_syntax)

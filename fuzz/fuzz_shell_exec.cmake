# The executor over the memory filesystem: no crash, no exception, every run
# ends. It needs the asynchronous runtime, which the clang build does not
# build yet, so there it is defined only where nolu_shell exists;
# tests/shell runs the same target over seeded inputs in the main build.
if(TARGET nolu_shell)
  nolu_fuzzer(shell_exec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_shell_exec.cpp DEPS nolu_shell)
endif()

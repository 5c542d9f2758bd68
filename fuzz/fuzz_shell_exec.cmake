# The executor over the memory filesystem: no crash, no exception, every run
# ends. It needs the asynchronous runtime, which the fuzzing build compiles
# with clang (platform/CMakeLists.txt); tests/shell also runs the same
# target over seeded inputs in the main build.
if(TARGET nolu_shell)
  nolu_fuzzer(shell_exec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_shell_exec.cpp DEPS nolu_shell)
endif()

# Shell interpreter: parsing, running commands, grep and sort over the
# in-memory filesystem, each beside /bin/bash or the GNU tool doing the same.
nolu_benchmark(shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp DEPS nolu_shell)

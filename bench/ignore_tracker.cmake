# Ignore decisions at depth 10 against an fnmatch(3) reference; glob blow-up.
nolu_benchmark(ignore_tracker SOURCES ${CMAKE_CURRENT_LIST_DIR}/ignore_tracker_bench.cpp
  DEPS nolu_ignore_tracker nolu_core_model)

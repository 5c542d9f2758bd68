# Conflicted files and the write-back backend: a rendering served from the
# conflict cache, and a load of a cached 1 MiB blob, each against a bare
# reference.
if(TARGET nolu_ll)
  nolu_benchmark(nolu_ll_conflict SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_conflict_bench.cpp DEPS nolu_ll)
endif()

# The hybrid cache's memory-tier and disk-tier hits against a mutex-guarded
# map and a tmpfs file read.
if(TARGET nolu_hybrid_cache)
  nolu_benchmark(hybrid_cache SOURCES ${CMAKE_CURRENT_LIST_DIR}/hybrid_cache_bench.cpp DEPS nolu_hybrid_cache OWN_MAIN)
endif()

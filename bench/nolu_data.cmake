# The data layer, one binary (bench_nolu_data; pick a group with
# --benchmark_filter), its files compiled as one translation unit:
#   nolu_data_bench.cpp: lookups on the hot path of every operation, the
#     loaded-entry lookup through the repository key and a fresh memo hit,
#     each against a plain concurrent-map lookup.
#   nolu_data_store_bench.cpp: the tree and blob store's hot paths, ranged
#     blob reads and tree listings served from the caches, and coalesced
#     concurrent misses against an in-process gRPC server, each against a
#     reference in the same run.
if(TARGET nolu_data)
  nolu_benchmark(nolu_data
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/nolu_data_bench.cpp
      ${CMAKE_CURRENT_LIST_DIR}/nolu_data_store_bench.cpp
    DEPS nolu_data)
endif()

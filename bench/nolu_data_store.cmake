# The tree and blob store's hot paths: ranged blob reads and tree listings
# served from the caches, and coalesced concurrent misses against an
# in-process gRPC server, each against a reference in the same run.
if(TARGET nolu_data)
  nolu_benchmark(nolu_data_store SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_data_store_bench.cpp DEPS nolu_data)
endif()

# Data-layer lookups on the hot path of every operation: the loaded-entry
# lookup through the repository key, and a fresh memo hit, each against a
# plain concurrent-map lookup.
if(TARGET nolu_data)
  nolu_benchmark(nolu_data SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_data_bench.cpp DEPS nolu_data)
endif()

# Tree-id updates after a write (snapshot route) against the bare map work.
if(TARGET nolu_ll)
  nolu_benchmark(nolu_ll_tree_ids SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_tree_ids_bench.cpp DEPS nolu_ll)
endif()

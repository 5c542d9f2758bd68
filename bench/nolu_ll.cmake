# The inode layer: counted references, name lookups, file handle capture and
# the repository-location walk, each against a bare reference.
if(TARGET nolu_ll)
  nolu_benchmark(nolu_ll SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_bench.cpp DEPS nolu_ll)
endif()

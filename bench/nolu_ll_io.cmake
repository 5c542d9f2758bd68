# Reads and listings of the inode layer: a memory-cached 64 MiB file read
# through a handle in 4 MiB pieces against memcpy and a tmpfs read, and the
# listing of a cached 10,000-entry tree against a bare copy of that listing.
if(TARGET nolu_ll)
  nolu_benchmark(nolu_ll_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_io_bench.cpp DEPS nolu_ll)
endif()

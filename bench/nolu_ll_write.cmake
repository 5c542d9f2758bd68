# Writes and flushes of the inode layer: a 4 KiB write into a loaded
# tracked file on 1 to 8 repositories, and a write + flush_file round trip
# against the fake service on loopback, each against a bare reference.
if(TARGET nolu_ll AND TARGET nolu_fake_service_fixture)
  nolu_benchmark(nolu_ll_write SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_write_bench.cpp
    DEPS nolu_ll nolu_fake_service_fixture)
endif()

# Reads by path through the facade against the fake service on loopback: a
# warm 4 KiB read (direct route) against a bare ResolvePath and a tmpfs
# pread, and the inode route on a dirty file.
if(TARGET nolu_fs AND TARGET nolu_fake_service_fixture)
  nolu_benchmark(nolu_fs SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_fs_bench.cpp DEPS nolu_fs nolu_fake_service_fixture)
endif()

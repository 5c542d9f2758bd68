# The path facade against the fake service on loopback: a warm 4 KiB read
# (direct route) against a bare ResolvePath and a tmpfs pread, the inode
# route on a dirty file; cold reads and walks in a 20,000-file repository
# against the two calls made raw, and tracked writes in a 1,000-entry
# directory against the same changes through the change writer.
if(TARGET nolu_fs AND TARGET nolu_fake_service_fixture)
  nolu_benchmark(nolu_fs SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_fs_bench.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/nolu_fs_scale_bench.cpp DEPS nolu_fs nolu_fake_service_fixture)
endif()

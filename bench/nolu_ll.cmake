# The inode layer, one binary (bench_nolu_ll; pick a group with
# --benchmark_filter), its files compiled as one translation unit: each
# spends most of its compile time on the layer's headers.
#   nolu_ll_bench.cpp: counted references, name lookups, file handle
#     capture, the repository-location walk and the realtime hint buffer.
#   nolu_ll_conflict_bench.cpp: conflicted files and the write-back backend,
#     a rendering served from the conflict cache and a load of a cached
#     1 MiB blob.
#   nolu_ll_mutate_bench.cpp: namespace mutations, mkdir and create +
#     unlink on 1 to 8 repositories of an offline layer, and symlink +
#     unlink against the fake service next to the same changes through the
#     change writer.
#   nolu_ll_realtime_bench.cpp: state entry and resets, the fast path of
#     ensure_repo_state_default (1 to 8 threads over 8 repositories), the
#     full reset of 10,000 loaded inodes, and a remote edit to its watch
#     event.
#   nolu_ll_setattr_rename_bench.cpp: a tracked mode change and a tracked
#     rename against the same calls through the change writer alone.
#   nolu_ll_io_bench.cpp: reads and listings, a memory-cached 64 MiB file
#     read through a handle in 4 MiB pieces against memcpy and a tmpfs read,
#     and the listing of a cached 10,000-entry tree against a bare copy.
#   nolu_ll_scale_bench.cpp: name lookup at scale against the fake service
#     on loopback, every name of a large warm directory and of a tree of
#     1,000 directories, with heap counters for cached listings and loaded
#     inodes.
#   nolu_ll_tree_ids_bench.cpp: tree-id updates after a write (snapshot
#     route) against the bare map work.
#   nolu_ll_write_bench.cpp: a 4 KiB write into a loaded tracked file on 1
#     to 8 repositories, and a write + flush_file round trip against the
#     fake service on loopback.
# Each is measured against a bare reference in the same run.
if(TARGET nolu_ll AND TARGET nolu_fake_service_fixture)
  nolu_benchmark(nolu_ll
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_bench.cpp
      ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_conflict_bench.cpp
      ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_io_bench.cpp
      ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_mutate_bench.cpp
      ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_realtime_bench.cpp
      ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_setattr_rename_bench.cpp
      ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_scale_bench.cpp
      ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_tree_ids_bench.cpp
      ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_write_bench.cpp
    DEPS nolu_ll nolu_fake_service_fixture)
endif()

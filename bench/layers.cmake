# The data layer, the inode layer, the path facade and the shell: one binary,
# bench_layers (pick a group with --benchmark_filter), its files compiled as
# one translation unit, as each spends most of its compile time on the
# layers' headers (the data layer's, the inode layer's, the fake service's
# fixture) that the others parse too.
#
# The inode layer:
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
# The data layer:
#   nolu_data_bench.cpp: lookups on the hot path of every operation, the
#     loaded-entry lookup through the repository key and a fresh memo hit,
#     each against a plain concurrent-map lookup.
#   nolu_data_store_bench.cpp: the tree and blob store's hot paths, ranged
#     blob reads and tree listings served from the caches, and coalesced
#     concurrent misses against an in-process gRPC server, each against a
#     reference in the same run.
# The path facade against the fake service on loopback:
#   nolu_fs_bench.cpp: a warm 4 KiB read (direct route) against a bare
#     ResolvePath and a tmpfs pread, the inode route on a dirty file.
#   nolu_fs_scale_bench.cpp: cold reads and walks in a 20,000-file
#     repository against the two calls made raw, and tracked writes in a
#     1,000-entry directory against the same changes through the change
#     writer.
#   nolu_fs_churn_bench.cpp: name records and resident size over 300
#     passes of another writer's commit and a listing of 20,000 names,
#     against the same passes with no commit.
# The shell:
#   shell_bench.cpp: the interpreter parsing, running commands, grep and
#     sort over the in-memory filesystem, each beside /bin/bash or the GNU
#     tool doing the same.
#   bash_fs_bench.cpp: the shell over the path facade (NoluFs) against the
#     fake service on loopback, on cached data, beside the same commands
#     over MemoryFs.
# Each is measured against a reference in the same run.
set(layers_sources)
set(layers_deps)
if(TARGET nolu_ll AND TARGET nolu_fake_service_fixture)
  foreach(part bench conflict_bench io_bench mutate_bench realtime_bench setattr_rename_bench scale_bench
          tree_ids_bench write_bench)
    list(APPEND layers_sources ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_${part}.cpp)
  endforeach()
  list(APPEND layers_deps nolu_ll nolu_fake_service_fixture)
endif()
if(TARGET nolu_data)
  list(APPEND layers_sources ${CMAKE_CURRENT_LIST_DIR}/nolu_data_bench.cpp
       ${CMAKE_CURRENT_LIST_DIR}/nolu_data_store_bench.cpp)
  list(APPEND layers_deps nolu_data)
endif()
if(TARGET nolu_fs AND TARGET nolu_fake_service_fixture)
  list(APPEND layers_sources ${CMAKE_CURRENT_LIST_DIR}/nolu_fs_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/nolu_fs_scale_bench.cpp
       ${CMAKE_CURRENT_LIST_DIR}/nolu_fs_churn_bench.cpp)
  list(APPEND layers_deps nolu_fs nolu_fake_service_fixture)
endif()
list(APPEND layers_sources ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp)
list(APPEND layers_deps nolu_shell)
if(TARGET nolu_py_shell AND TARGET nolu_fake_service_fixture)
  list(APPEND layers_sources ${CMAKE_CURRENT_LIST_DIR}/bash_fs_bench.cpp)
  list(APPEND layers_deps nolu_py_shell nolu_fake_service_fixture)
endif()
list(REMOVE_DUPLICATES layers_deps)
nolu_benchmark(layers SOURCES ${layers_sources} DEPS ${layers_deps})
if(TARGET nolu_ll AND TARGET nolu_fake_service_fixture)
  # The inode layer's test double of its realtime side (basic_repo_services.hpp).
  target_include_directories(bench_layers PRIVATE ${CMAKE_SOURCE_DIR}/tests/nolu_ll)
endif()
if(TARGET nolu_fs AND TARGET nolu_fake_service_fixture)
  # The facade's test access to its inode layer (vfs_test_access.hpp).
  target_include_directories(bench_layers PRIVATE ${CMAKE_SOURCE_DIR}/tests/nolu_fs)
endif()

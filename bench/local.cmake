# What runs without the service: one binary, bench_local, its files
# compiled as one translation unit (each is small; apart, most of their
# compile time went to Google Benchmark's, the standard library's and the
# runtime's headers, parsed by every one).
#   platform_bench.cpp: runtime and synchronisation primitive costs.
#   storage_bench.cpp: local write storage, write-back buffer appends and
#     sweeps, the heap allocator.
#   conflict_bench.cpp: conflict rendering, materialize_conflict on 1 MiB
#     and 16 MiB sides and on a three-line repetitive file, beside a
#     line-split-and-copy floor and `git merge-file` on the same bytes.
#   ignore_tracker_bench.cpp: ignore decisions at depth 10 against an
#     fnmatch(3) reference; glob blow-up.
#   bookmark_glob_bench.cpp: bookmark patterns, compiling and matching a
#     listing with the direct matcher, against the same patterns as regular
#     expressions run by RE2.
set(local_sources ${CMAKE_CURRENT_LIST_DIR}/platform_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/conflict_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/ignore_tracker_bench.cpp)
set(local_deps nolu_platform nolu_write_wal nolu_conflict nolu_ignore_tracker nolu_core_model)
if(TARGET nolu_data_bookmarks)
  list(APPEND local_sources ${CMAKE_CURRENT_LIST_DIR}/bookmark_glob_bench.cpp)
  list(APPEND local_deps nolu_data_bookmarks PkgConfig::RE2)
endif()
nolu_benchmark(local SOURCES ${local_sources} DEPS ${local_deps})
if(TARGET nolu_data_bookmarks)
  target_include_directories(bench_local PRIVATE ${CMAKE_SOURCE_DIR}/tests/nolu_data_write_handle)
endif()

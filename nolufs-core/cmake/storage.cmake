# Local write storage, in three targets:
#   nolu_mmap_heap       the allocator over memory-mapped chunks, the heap and
#                        its directory rules, and where the write-back buffer
#                        puts its heap. Asio-free (clang 14 too).
#   nolu_ephemeral_heap  local-only files, directories and links over their own
#                        heap. Asio-free (clang 14 too).
#   nolu_write_wal       the periodic ticker and the write-back buffer (a
#                        header-only template over key, version and backend)
#                        with its sweeper; needs the runtime, so it is skipped
#                        with NOLU_PORTABLE_ONLY.
nolu_library(nolu_mmap_heap
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/mmap_heap/span_allocator.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/mmap_heap/io_error.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/mmap_heap/heap_dir.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/mmap_heap/mmap_heap.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/write_wal/wal_heap.cpp
  DEPS nolu_core_model)

nolu_library(nolu_ephemeral_heap
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/ephemeral_heap/ephemeral_heap.cpp
  DEPS nolu_mmap_heap)

if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_write_wal
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/leaky_bucket/leaky_bucket.cpp
    DEPS nolu_mmap_heap nolu_data_base nolu_platform)
endif()

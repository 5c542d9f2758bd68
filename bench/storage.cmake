# Local write storage: write-back buffer appends and sweeps, heap allocator.
nolu_benchmark(storage SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp DEPS nolu_write_wal)

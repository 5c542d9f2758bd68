# The hybrid memory-and-disk cache engine, in two targets:
#   nolu_hybrid_cache_base  memory tier, engine, codecs and the RocksDB disk
#                           tier. Asio-free: builds with clang 14 too.
#   nolu_hybrid_cache       the runtime-facing handle and builder; skipped
#                           with NOLU_PORTABLE_ONLY.
find_library(NOLU_ROCKSDB_LIBRARY NAMES rocksdb REQUIRED)

nolu_library(nolu_hybrid_cache_base
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/hybrid_cache/framing.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/hybrid_cache/rocksdb_tier.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/hybrid_cache/codecs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/hybrid_cache/value_bytes.cpp
  DEPS nolu_platform_base fmt::fmt
  PRIVATE_DEPS ${NOLU_ROCKSDB_LIBRARY})
target_include_directories(nolu_hybrid_cache_base PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)

if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_hybrid_cache
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/hybrid_cache/hybrid_cache.cpp
    DEPS nolu_hybrid_cache_base nolu_platform)
endif()

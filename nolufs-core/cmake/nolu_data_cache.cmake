# The data layer's caches, in two targets:
#   nolu_data_cache_base  the cache registry and its probes, the caches' key
#                         and value types, the conflict cache's sizes.
#                         Asio-free: builds with clang 14 too.
#   nolu_data_cache       the tree and blob cache bundle and the conflict
#                         cache builder; skipped with NOLU_PORTABLE_ONLY.
nolu_library(nolu_data_cache_base
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/cache/registry.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/cache/probe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/cache/cache_types.cpp
  DEPS nolu_core_model nolu_hybrid_cache_base nolu_sys_limits)

if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_data_cache
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/cache/bundle.cpp
    DEPS nolu_data_cache_base nolu_cache_metrics nolu_hybrid_cache nolu_core_model)
endif()

# nolu_cache_metrics: the in-memory gauge store the data layer's caches
# report to. Asio-free: builds with clang 14 too.
nolu_library(nolu_cache_metrics
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/cache_metrics/cache_metrics.cpp
  DEPS nolu_hybrid_cache_base nolu_platform_base fmt::fmt)

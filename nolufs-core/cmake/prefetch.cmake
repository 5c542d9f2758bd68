# nolu_prefetch: the prefetcher's background walks that warm the data
# layer's tree and blob caches. Needs the runtime; skipped with
# NOLU_PORTABLE_ONLY.
if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_prefetch
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/prefetch/prefetch.cpp
    DEPS nolu_data nolu_platform)
endif()

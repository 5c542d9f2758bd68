# Time-limited memo caches (the data layer's repository listings and
# missing-repository memo). Its upsert awaits a loader on the runtime, so it
# is skipped with NOLU_PORTABLE_ONLY.
if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_kv_cache
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/kv_cache/kv_cache.cpp
    DEPS nolu_core_model nolu_platform)
endif()

# nolu_ignore_tracker: gitignore rule sets, the per-repository ignore
# tracker and the global rules. Asio-free: builds in every configuration,
# clang 14 and the fuzzing build included. xxHash is used header-only.
nolu_library(nolu_ignore_tracker
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ignore_tracker/glob.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ignore_tracker/gitignore.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ignore_tracker/seeded_hash.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ignore_tracker/ignore_tracker.cpp
  DEPS nolu_platform_base)
target_include_directories(nolu_ignore_tracker PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)

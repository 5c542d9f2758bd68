# The data layer's building blocks, in two targets:
#   nolu_data_keys  repository keys and identity registration, read-only
#                   modes, mount lists, the lock-map types. Asio-free: builds
#                   in every configuration, clang 14 included.
#   nolu_data_base  keyed weak mutexes and conflict maps (they need the
#                   runtime and the service client's records); skipped
#                   with NOLU_PORTABLE_ONLY.
nolu_library(nolu_data_keys
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/repo_key.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/read_only.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/mount_list.cpp
  DEPS nolu_core_model)

if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_data_base
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/keyed_mutex.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/conflict_map.cpp
    DEPS nolu_data_keys nolu_platform nolu_sdk_vcs)
endif()

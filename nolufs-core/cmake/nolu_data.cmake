# The data layer, in three targets:
#   nolu_data_keys  repository keys and identity registration, read-only
#                   modes, mount lists. Asio-free: builds in every
#                   configuration, clang 14 included.
#   nolu_data_base  conflict maps and the loaded repository state (they
#                   need the runtime and the service client's records); the
#                   change writer builds on it.
#   nolu_data       NoluData itself: organisations, transitions, opening and
#                   loading repositories, checkout queries, creating and
#                   switching changes, layout resolution, listings and path
#                   queries.
# The last two are skipped with NOLU_PORTABLE_ONLY.
nolu_library(nolu_data_keys
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/repo_key.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/read_only.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/mount_list.cpp
  DEPS nolu_core_model)

if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_data_base
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/conflict_map.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/repo_state.cpp
    DEPS nolu_data_keys nolu_platform nolu_sdk_vcs)

  nolu_library(nolu_data
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/nolu_data.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/checkout_transition.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/checkout.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/changes.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/edit_change.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/new_change_from_revspec.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/commit_root_tree.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/working_checkout.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/empty_root.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/open_repo.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/layout_resolution.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/listings.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/local_trees.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/path_query.cpp
    DEPS nolu_data_write_handle nolu_data_base nolu_data_keys nolu_data_cache nolu_ignore_tracker nolu_kv_cache
         nolu_platform nolu_sdk_client nolu_sdk_vcs)
endif()

# Data-layer operations over the loaded-repository state: loading a
# repository at the empty root, and path metadata queries. Needs the runtime
# and the service client, so it is skipped with NOLU_PORTABLE_ONLY.
if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_data_ops
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/empty_root.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/path_query.cpp
    DEPS nolu_data_state nolu_data_base nolu_data_keys nolu_platform nolu_sdk_client nolu_sdk_vcs)
endif()

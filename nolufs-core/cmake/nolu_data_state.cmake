# The data layer's repository state and checkout transitions: organisation
# clients and gates, loaded-repository entries, the checkout-transition
# lock, commit root trees and checkout queries. Needs the runtime and the
# service client, so it is skipped with NOLU_PORTABLE_ONLY.
if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_data_state
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/org_client.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/repo_state.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/checkout_transition.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/checkout.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/commit_root_tree.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/working_checkout.cpp
    DEPS nolu_data_base nolu_data_keys nolu_platform nolu_sdk_client nolu_sdk_vcs)
endif()

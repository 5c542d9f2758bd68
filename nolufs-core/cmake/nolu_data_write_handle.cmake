# The per-repository change writer: the write handle over a repository's
# state lock, its change operations and bookmark moves, and the split of a
# service change record into checkout parts. Needs the runtime and the
# service client, so it is skipped with NOLU_PORTABLE_ONLY.
if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_data_write_handle
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/write_handle/checkout_parts.cpp
    DEPS nolu_data_base nolu_data_keys nolu_platform nolu_sdk_vcs)
endif()

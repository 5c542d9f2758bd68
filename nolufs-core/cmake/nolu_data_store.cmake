# The data layer's tree and blob store, part of the nolu_data target:
# tree listing, blob reading, batch stat and the per-repository ignore
# rules. Kept in its own fragment so the sources of the store and of the
# rest of the data layer are listed apart. Skipped with NOLU_PORTABLE_ONLY.
if(NOT NOLU_PORTABLE_ONLY)
  target_sources(nolu_data PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/tree_store.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/blob_store.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/batch_stat.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_data/ignore_probe.cpp)
endif()

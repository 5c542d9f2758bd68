# The inode layer (NoluLL): its state and construction, the inode table, the
# name index, the inode store, structural inodes, counted references and eviction, path
# incarnations and file handles, detaching and rename publication, the
# presentation and layout queries, repository locations, path publication
# and write fences, conflicted files and overlays, stored content, reads,
# listings, links, prefix hydration, writes, flushes and drains, the
# namespace mutations, and the write-back buffer's backend. Needs the runtime,
# so it is skipped with NOLU_PORTABLE_ONLY.
if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_ll
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/error.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/wal_key.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/shared_name.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/entry.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/inode_table.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/name_index.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/layer_gate.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/inode_store.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/handles.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/file_handles.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/namespace_slot.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/structure.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/namespace.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/presentation.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/xattr.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/rename.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/mutate_setattr.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/mutate_rename.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/paths.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/tree_ids.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/attributes.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/publication.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/presented_ops.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/settle.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/repo_services.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/lookup.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/reset.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/realtime_watcher.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/realtime.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/vcs.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/overlay.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/io.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/io_write.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/io_flush.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/io_drain.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/io_read.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/io_readdir.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/io_hydrate.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/io_resolve.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/mutate_frame.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/mutate.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/mutate_create.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/wal.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_ll/init.cpp
    DEPS nolu_conflict nolu_data nolu_prefetch nolu_data_cache nolu_write_wal nolu_ephemeral_heap nolu_mmap_heap nolu_data_base
         nolu_platform nolu_sdk_client)
endif()

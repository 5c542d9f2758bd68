# The path facade (NoluVfs): facade errors and path normalisation, the walk
# with symbolic links and pins, and every operation by absolute path over
# the inode layer. Needs the runtime, so it is skipped with
# NOLU_PORTABLE_ONLY.
if(NOT NOLU_PORTABLE_ONLY)
  nolu_library(nolu_fs
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/error.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/normalize.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/call_order.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/vfs.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/walk.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/read.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/metadata.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/write.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/attrs.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/mkdir.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/remove.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/copy_move.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/nolu_fs/changes.cpp
    DEPS nolu_ll)
endif()

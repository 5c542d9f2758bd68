# nolu_conflict: the line merge of a conflict's terms and its rendering with
# conflict markers (materialize_conflict). Pure functions over bytes, no
# asio: builds in every configuration, clang 14 and the fuzzing build
# included. xxHash is used header-only.
nolu_library(nolu_conflict
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/conflict/line_diff.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/conflict/term_lines.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/conflict/materialize.cpp
  DEPS nolu_platform_base fmt::fmt)
target_include_directories(nolu_conflict PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)

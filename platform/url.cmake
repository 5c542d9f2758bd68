# nolu_url: the URL subset used to derive endpoints from base URLs and to
# build REST request URLs. Asio-free; builds with clang 14 as well.
nolu_library(nolu_url
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/url.cpp
  DEPS nolu_platform_base)

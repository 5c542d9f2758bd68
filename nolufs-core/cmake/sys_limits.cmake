# nolu_sys_limits: raising the process's open-file limit. Asio-free.
nolu_library(nolu_sys_limits
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/sys_limits/sys_limits.cpp
  DEPS nolu_platform_base)
target_include_directories(nolu_sys_limits PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)

# Tests of the asynchronous runtime and primitives (also run under
# ThreadSanitizer with -DNOLU_TSAN_PLATFORM=ON).
nolu_test(platform_async_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sync_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/channel_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/stress_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/keyed_mutex_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/path_order_wait_test.cpp
  DEPS nolu_platform)

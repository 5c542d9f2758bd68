# nolu_platform: the asynchronous runtime and synchronisation primitives, on
# standalone asio (header-only). Needs g++; not part of portable builds.
nolu_library(nolu_platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/scheduler.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/sync.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/keyed_mutex.cpp
  DEPS nolu_platform_base Threads::Threads)
# asio chooses how it allocates (coroutine frames, handlers) by whether the
# standard library's configuration was included before it: one file would
# allocate with aligned_alloc what another frees with operator delete. One
# choice for every file that includes it: operator new and delete.
target_compile_definitions(nolu_platform PUBLIC ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
# asio 1.22 looks for clang's coroutines in <experimental/coroutine>, which
# libstdc++ does not have; clang 14 compiles libstdc++'s <coroutine>.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(nolu_platform PUBLIC ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
# clang 14 cannot emit coroutines under UBSan's function-type check ("Cannot
# represent a difference across sections"): the fuzzing build leaves that
# one check out wherever the runtime's coroutines are compiled.
if(NOLU_FUZZ)
  target_compile_options(nolu_platform PUBLIC -fno-sanitize=function)
endif()
if(NOLU_TSAN_PLATFORM)
  # asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer cannot
  # model (and g++ rejects under -fsanitize=thread); its handler queues
  # synchronise through mutexes, which TSan does see.
  target_compile_definitions(nolu_platform PUBLIC ASIO_DISABLE_FENCED_BLOCK)
endif()

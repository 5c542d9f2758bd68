# Version-control client: packing operations into ApplyOps messages, and the
# cost of one call through the coroutine bridge against an in-process server.
if(TARGET nolu_sdk_vcs)
  nolu_benchmark(sdk_vcs SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdk_vcs_bench.cpp DEPS nolu_sdk_vcs)
endif()

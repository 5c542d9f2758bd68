# Runtime and synchronisation primitive costs.
nolu_benchmark(platform SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_bench.cpp DEPS nolu_platform)

# Name lookup at scale against the fake service on loopback: every name of
# a large warm directory and of a tree of 1,000 directories, with heap
# counters for cached listings and loaded inodes.
if(TARGET nolu_ll AND TARGET nolu_fake_service_fixture)
  nolu_benchmark(nolu_ll_scale SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_scale_bench.cpp
    DEPS nolu_ll nolu_fake_service_fixture)
endif()

# State entry and presentation resets of the inode layer: the fast path of
# ensure_repo_state_default over the fake service on loopback (1 to 8
# threads over 8 repositories), and the full reset of 10,000 loaded inodes,
# each against a plain-map reference in the same run.
if(TARGET nolu_ll AND TARGET nolu_fake_service_fixture)
  nolu_benchmark(nolu_ll_realtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_realtime_bench.cpp
    DEPS nolu_ll nolu_fake_service_fixture)
endif()

# A tracked mode change and a tracked rename of the inode layer against the
# fake service on loopback, each against the same service calls made
# through the change writer alone.
if(TARGET nolu_ll AND TARGET nolu_fake_service_fixture)
  nolu_benchmark(nolu_ll_setattr_rename SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_setattr_rename_bench.cpp
    DEPS nolu_ll nolu_fake_service_fixture)
endif()

# Namespace mutations of the inode layer: mkdir and create + unlink on 1 to
# 8 repositories of an offline layer, and symlink + unlink against the fake
# service on loopback next to the same changes through the change writer.
if(TARGET nolu_ll AND TARGET nolu_fake_service_fixture)
  nolu_benchmark(nolu_ll_mutate SOURCES ${CMAKE_CURRENT_LIST_DIR}/nolu_ll_mutate_bench.cpp
    DEPS nolu_ll nolu_fake_service_fixture)
endif()

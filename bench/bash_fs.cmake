# The shell over the path facade (NoluFs) against the fake service on
# loopback, on cached data, beside the same commands over MemoryFs.
if(TARGET nolu_py_shell AND TARGET nolu_fake_service_fixture)
  nolu_benchmark(bash_fs SOURCES ${CMAKE_CURRENT_LIST_DIR}/bash_fs_bench.cpp DEPS nolu_py_shell nolu_fake_service_fixture)
endif()

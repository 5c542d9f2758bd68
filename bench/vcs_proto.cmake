# Codec costs of the largest hot-path messages, beside protoc's generated C++
# for the same test schema.
if(TARGET nolu_vcs_testproto)
  nolu_benchmark(vcs_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/vcs_proto_bench.cpp DEPS nolu_vcs_proto nolu_vcs_testproto)
endif()

# The service client and the codecs under it: one binary, bench_client, its
# files compiled as one translation unit (both parse the protocol's
# generated code).
#   sdk_vcs_bench.cpp: packing operations into ApplyOps messages, unary
#     round trips and blob streams against an in-process server, each
#     measured beside the stub gRPC's protoc plugin generates (the
#     reference).
#   vcs_proto_bench.cpp: codec costs of the largest hot-path messages,
#     beside protoc's generated C++ for the same test schema.
set(client_sources)
set(client_deps)
if(TARGET nolu_sdk_vcs AND TARGET nolu_vcs_testproto_grpc)
  list(APPEND client_sources ${CMAKE_CURRENT_LIST_DIR}/sdk_vcs_bench.cpp)
  list(APPEND client_deps nolu_sdk_vcs nolu_vcs_testproto_grpc)
endif()
if(TARGET nolu_vcs_testproto)
  list(APPEND client_sources ${CMAKE_CURRENT_LIST_DIR}/vcs_proto_bench.cpp)
  list(APPEND client_deps nolu_vcs_proto nolu_vcs_testproto)
endif()
if(client_sources)
  nolu_benchmark(client SOURCES ${client_sources} DEPS ${client_deps})
endif()

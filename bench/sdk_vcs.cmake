# Version-control client: packing operations into ApplyOps messages, unary
# round trips and blob streams against an in-process server, each measured
# beside the stub gRPC's protoc plugin generates (the reference).
if(TARGET nolu_sdk_vcs AND TARGET nolu_vcs_testproto_grpc)
  nolu_benchmark(sdk_vcs SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdk_vcs_bench.cpp DEPS nolu_sdk_vcs nolu_vcs_testproto_grpc)
endif()

# grpc_bare_client: the bare synchronous gRPC client that
# bench/python/call_cost_bench.py measures our calls against. Not a Google
# Benchmark and not built by default (the smoke run has nothing to run in
# it): `ninja -C build grpc_bare_client`.
if(TARGET nolu_vcs_testproto_grpc)
  add_executable(grpc_bare_client EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/grpc_bare_client.cpp)
  target_link_libraries(grpc_bare_client PRIVATE nolu_vcs_testproto_grpc)
  set_target_properties(grpc_bare_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

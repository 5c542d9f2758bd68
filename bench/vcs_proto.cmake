# Codec throughput on a large tree listing.
nolu_benchmark(vcs_proto SOURCES ${CMAKE_CURRENT_LIST_DIR}/vcs_proto_bench.cpp DEPS nolu_vcs_proto)

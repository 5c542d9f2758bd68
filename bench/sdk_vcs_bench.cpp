// Version-control client benchmarks: split_apply_ops over many small or a few
// large operations, and a unary GetCommit round trip (encode, gzip, loopback
// HTTP/2, decode, resume on the runtime) against an in-process gRPC server.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fixed_answer_server.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/codec.hpp"

namespace {

namespace vcs = nolu::vcs;
using nolu::bench::FixedAnswer;
using nolu::bench::start_server;
using nolu::sdk::RetryConfig;
using nolu::sdk::VcsClient;

std::vector<vcs::Op> small_ops(std::size_t n) {
  std::vector<vcs::Op> ops;
  ops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    vcs::Op op;
    op.op = vcs::op::Op(vcs::OpDelete{"dir/file-" + std::to_string(i), false});
    ops.push_back(std::move(op));
  }
  return ops;
}

void BM_SplitSmallOps(benchmark::State& state) {
  VcsClient client(nullptr, std::nullopt, "repo-id", RetryConfig{});
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto ops = small_ops(n);
    state.ResumeTiming();
    auto messages = client.split_apply_ops(vcs::ChangeId{}, std::move(ops), vcs::GetApplyOpsPolicyResponse{});
    benchmark::DoNotOptimize(messages);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SplitSmallOps)->Arg(500)->Arg(10000);

std::string commit_answer() {
  vcs::GetCommitResponse answer;
  answer.commit = vcs::Commit{};
  answer.commit->oid = vcs::CommitOid{};
  answer.commit->message = "benchmark commit";
  return vcs::encode(answer);
}

// Baseline: the same call through gRPC's own callback API, waited for with a
// promise, without our runtime, codecs or compression.
void BM_RawGenericUnary(benchmark::State& state) {
  FixedAnswer service(commit_answer());
  int port = 0;
  auto server = start_server(service, port);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  const std::string request(24, 'x');
  for (auto _ : state) {
    grpc::ClientContext context;
    grpc::Slice slice(request);
    grpc::ByteBuffer request_buffer(&slice, 1);
    grpc::ByteBuffer response_buffer;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, "/nolu.vcs.VCSService/GetCommit", grpc::StubOptions(), &request_buffer,
                   &response_buffer, [&done](grpc::Status s) { done.set_value(std::move(s)); });
    auto status = done.get_future().get();
    benchmark::DoNotOptimize(status);
  }
  server->Shutdown();
}
BENCHMARK(BM_RawGenericUnary)->UseRealTime();

void BM_UnaryRoundTrip(benchmark::State& state) {
  FixedAnswer service(commit_answer());
  int port = 0;
  auto server = start_server(service, port);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  VcsClient client(channel, std::nullopt, "repo-id", RetryConfig{});
  for (auto _ : state) {
    auto commit = nolu::platform::block_on(client.get_commit(vcs::CommitOid{}));
    if (!commit) state.SkipWithError(commit.error().to_string().c_str());
    benchmark::DoNotOptimize(commit);
  }
  server->Shutdown();
}
BENCHMARK(BM_UnaryRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The reference of bench/python/call_cost_bench.py: the same service calls
// as a cached read by path (one ResolvePath) and a small write (ApplyOps,
// then SnapshotChange), made by a bare synchronous gRPC client through the
// same blocking calls the stub protoc's plugin generates makes (our test
// schema's C++ lives in another package, so the methods are named here by
// their paths on the wire), one call at a time on the calling thread.
// Prints one JSON line: the median wall time of a call (or pair) and the
// process's CPU time per call, gRPC's own threads included.
//
//   grpc_bare_client TARGET API_KEY ORG REPO PATH COUNT read|write
//
// The reference of bench/python/connect_bench.py: what a fresh process
// pays before its first call can even start, gRPC's library start and its
// first channel (no connection yet: channels connect on their first call).
// Prints {"start_ms": ...}.
//
//   grpc_bare_client --start TARGET
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nolu_vcs.grpc.pb.h"

namespace {

namespace raw = nolu_testproto;

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using grpc::internal::RpcMethod;

template <class Req, class Resp>
grpc::Status blocking_unary(grpc::Channel& channel, const RpcMethod& method, grpc::ClientContext& context,
                            const Req& request, Resp& response) {
  return grpc::internal::BlockingUnaryCall<Req, Resp, grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
      &channel, method, &context, request, &response);
}

struct Session {
  std::shared_ptr<grpc::Channel> channel;
  RpcMethod open_repo{"/nolu.vcs.VCSService/OpenRepo", RpcMethod::NORMAL_RPC};
  RpcMethod resolve_path{"/nolu.vcs.VCSService/ResolvePath", RpcMethod::NORMAL_RPC};
  RpcMethod apply_ops{"/nolu.vcs.VCSService/ApplyOps", RpcMethod::CLIENT_STREAMING};
  RpcMethod snapshot_change{"/nolu.vcs.VCSService/SnapshotChange", RpcMethod::NORMAL_RPC};
  std::string bearer;
  std::string repo_id;
  raw::ChangeId change_id;
  std::uint64_t last_op_id = 0;

  void prepare(grpc::ClientContext& context) const { context.AddMetadata("authorization", bearer); }
};

[[noreturn]] void fail(const char* what, const grpc::Status& status) {
  std::fprintf(stderr, "%s failed: %d %s\n", what, static_cast<int>(status.error_code()),
               status.error_message().c_str());
  std::exit(1);
}

void read_once(const Session& s, const std::string& path) {
  raw::ResolvePathRequest request;
  request.set_repo_id(s.repo_id);
  *request.mutable_view()->mutable_change()->mutable_change_id() = s.change_id;
  request.set_path(path);
  request.set_flag_4(true);
  raw::ResolvePathResponse response;
  grpc::ClientContext context;
  s.prepare(context);
  const grpc::Status status = blocking_unary(*s.channel, s.resolve_path, context, request, response);
  if (!status.ok()) fail("ResolvePath", status);
}

void write_once(Session& s, const std::string& path, const std::string& content) {
  {
    raw::ApplyOpsRequest request;
    request.set_repo_id(s.repo_id);
    *request.mutable_change_id() = s.change_id;
    request.set_expected_last_op_id(s.last_op_id);
    raw::OpModifyFile* op = request.add_ops()->mutable_modify_file();
    op->set_path(path);
    op->set_inline_data(content);
    raw::ApplyOpsResponse response;
    grpc::ClientContext context;
    s.prepare(context);
    std::unique_ptr<grpc::ClientWriter<raw::ApplyOpsRequest>> writer(
        grpc::internal::ClientWriterFactory<raw::ApplyOpsRequest>::Create(s.channel.get(), s.apply_ops, &context,
                                                                        &response));
    if (!writer->Write(request)) fail("ApplyOps write", grpc::Status::CANCELLED);
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    if (!status.ok()) fail("ApplyOps", status);
    s.last_op_id = response.last_op_id();
  }
  raw::SnapshotChangeRequest request;
  request.set_repo_id(s.repo_id);
  *request.mutable_change_id() = s.change_id;
  request.set_expected_last_op_id(s.last_op_id);
  raw::SnapshotChangeResponse response;
  grpc::ClientContext context;
  s.prepare(context);
  const grpc::Status status = blocking_unary(*s.channel, s.snapshot_change, context, request, response);
  if (!status.ok()) fail("SnapshotChange", status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--start") {
    const auto start = std::chrono::steady_clock::now();
    auto channel = grpc::CreateChannel(argv[2], grpc::InsecureChannelCredentials());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"start_ms\": %.2f}\n", ms);
    std::fflush(stdout);
    std::_Exit(channel ? 0 : 1);  // gRPC's teardown is not what is measured
  }
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s TARGET API_KEY ORG REPO PATH COUNT read|write | --start TARGET\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[7];
  const int count = std::atoi(argv[6]);
  Session s;
  s.channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  s.bearer = std::string("Bearer ") + argv[2];
  {
    raw::OpenRepoRequest request;
    request.set_org(argv[3]);
    request.set_repo_name(argv[4]);
    raw::OpenRepoResponse response;
    grpc::ClientContext context;
    s.prepare(context);
    const grpc::Status status = blocking_unary(*s.channel, s.open_repo, context, request, response);
    if (!status.ok()) fail("OpenRepo", status);
    s.repo_id = response.repo_id();
    s.change_id = response.change().id();
    s.last_op_id = response.change().last_op_id();
  }
  const std::string path = argv[5];
  const std::string content(100, 'x');
  auto once = [&] {
    if (mode == "write")
      write_once(s, path, content);
    else
      read_once(s, path);
  };
  for (int i = 0; i < std::max(10, count / 10); ++i) once();  // warm: connection, caches
  std::vector<double> walls;
  walls.reserve(static_cast<std::size_t>(count));
  const double cpu_start = process_cpu_seconds();
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    walls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  const double cpu_us = (process_cpu_seconds() - cpu_start) * 1e6 / count;
  std::nth_element(walls.begin(), walls.begin() + count / 2, walls.end());
  std::printf("{\"wall_us\": %.1f, \"cpu_us\": %.1f}\n", walls[static_cast<std::size_t>(count / 2)], cpu_us);
  return 0;
}

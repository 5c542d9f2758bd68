// Version-control client benchmarks against an in-process loopback gRPC
// server, each paired with the same work done through the stub that gRPC's
// protoc plugin generates from testing/proto/nolu_vcs.proto (the "raw"
// reference, measured in the same run):
//
//   Unary*       GetCommit round trips: latency percentiles (p50/p90/p99
//                counters, microseconds) with one caller, throughput with 16.
//                Ours runs from tasks on the runtime's workers (Task,
//                TaskCallers) or through block_on from plain threads
//                (BlockOn); raw callers are plain threads waiting on a
//                promise. RawFromTask, RawTaskCallers and RawBlockOn await the
//                raw stub the same ways, through the same kind of bridge as
//                ours: the runtime's share without our client.
//   BlobRange*   GetBlob of a 16 MiB blob with an explicit range, in 64 KiB or
//                1 MiB chunks (bytes/s).
//   BlobWhole*   the whole blob with its id checked: raw reads it, then
//                computes the Git blob id; ours hashes while the chunks arrive
//                when given the size (Sized), else as it joins the chunks.
//
// Plus split_apply_ops packing costs (no network).
#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/codec.hpp"
#include "nolu_vcs.grpc.pb.h"

namespace {

namespace vcs = nolu::vcs;
namespace raw = nolu_testproto;
using nolu::platform::Task;
using nolu::sdk::RetryConfig;
using nolu::sdk::VcsClient;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlobSize = 16 * 1024 * 1024;

// --- packing (no network) ------------------------------------------------------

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

// --- the in-process server --------------------------------------------------------

vcs::CommitOid oid_of(std::uint8_t seed) {
  vcs::CommitOid oid;
  for (std::size_t i = 0; i < oid.value.size(); ++i) oid.value[i] = static_cast<std::uint8_t>(seed + i * 7);
  return oid;
}

// A commit as the service answers it: ids, one parent, people, times, message.
std::string commit_answer() {
  vcs::Commit commit;
  commit.oid = oid_of(1);
  commit.tree_oid = oid_of(2).as<vcs::oid_kind::Tree>();
  commit.parent_oids.push_back(oid_of(3));
  commit.author_name = "Ada Lovelace";
  commit.author_email = "ada@example.com";
  commit.committer_name = commit.author_name;
  commit.committer_email = commit.author_email;
  commit.author_time = vcs::Timestamp{1767225600, 0};
  commit.committer_time = commit.author_time;
  commit.message = "Describe the analytical engine's second table\n";
  vcs::GetCommitResponse answer;
  answer.commit = std::move(commit);
  return vcs::encode(answer);
}

std::string blob_content() {
  std::string content(kBlobSize, '\0');
  std::uint32_t x = 12345;
  for (auto& c : content) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return content;
}

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Answers GetBlob with the configured chunks of one 16 MiB blob (whatever
// range is asked) and every other method with one commit.
class BenchService final : public grpc::CallbackGenericService {
 public:
  BenchService() : commit_(buffer_of(commit_answer())), content_(blob_content()) {}

  const std::string& content() const { return content_; }

  void set_chunk_size(std::size_t size) {
    std::lock_guard lock(mu_);
    if (size == chunk_size_) return;
    chunk_size_ = size;
    chunks_.clear();
    for (std::size_t at = 0; at < content_.size(); at += size) {
      vcs::BlobChunk chunk;
      const std::size_t n = std::min(size, content_.size() - at);
      chunk.data.assign(content_.begin() + static_cast<std::ptrdiff_t>(at),
                        content_.begin() + static_cast<std::ptrdiff_t>(at + n));
      chunk.eof = at + n == content_.size();
      chunks_.push_back(buffer_of(vcs::encode(chunk)));
    }
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    if (context->method().ends_with("/GetBlob")) {
      std::lock_guard lock(mu_);
      return new Stream(chunks_);
    }
    return new Unary(commit_);
  }

 private:
  class Unary final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Unary(const grpc::ByteBuffer& answer) : answer_(answer) { StartRead(&request_); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::OK);
        return;
      }
      StartWriteAndFinish(&answer_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer request_;
    grpc::ByteBuffer answer_;
  };

  class Stream final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Stream(std::vector<grpc::ByteBuffer> chunks) : chunks_(std::move(chunks)) { StartRead(&request_); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        return;
      }
      next();
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
      }
      next();
    }
    void OnDone() override { delete this; }

   private:
    void next() {
      if (next_ == chunks_.size()) {
        Finish(grpc::Status::OK);
        return;
      }
      StartWrite(&chunks_[next_++]);
    }
    grpc::ByteBuffer request_;
    std::vector<grpc::ByteBuffer> chunks_;
    std::size_t next_ = 0;
  };

  grpc::ByteBuffer commit_;
  std::string content_;
  std::mutex mu_;
  std::size_t chunk_size_ = 0;
  std::vector<grpc::ByteBuffer> chunks_;
};

// One server, our client and the raw stub, each on its own channel, made
// once for the whole run.
struct Bench {
  BenchService service;
  std::unique_ptr<grpc::Server> server;
  std::string endpoint;
  std::shared_ptr<VcsClient> ours;
  std::unique_ptr<raw::VCSService::Stub> stub;
  vcs::BlobOid blob_oid;

  Bench() {
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
    endpoint = "127.0.0.1:" + std::to_string(port);

    auto built = nolu::sdk::NoluClient::builder().with_grpc_endpoint("http://" + endpoint).build();
    if (!built) std::abort();
    ours = VcsClient::create(built->channel(), std::nullopt, "repo_0123456789abcdef0123", built->retry());

    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(nolu::sdk::kMaxReceiveMessageBytes);
    stub = raw::VCSService::NewStub(grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), args));
    blob_oid = vcs::git_blob_id(service.content());
  }

  static Bench& get() {
    static Bench* bench = new Bench();  // lives for the process, like the runtime
    return *bench;
  }
};

raw::GetCommitRequest raw_commit_request() {
  raw::GetCommitRequest request;
  request.set_repo_id("repo_0123456789abcdef0123");
  const auto oid = oid_of(1);
  request.mutable_commit_oid()->set_value(oid.value.data(), oid.value.size());
  return request;
}

// Latency percentiles of one caller, as counters in microseconds.
class Latencies {
 public:
  void add(Clock::duration d) { samples_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) { return samples_[static_cast<std::size_t>(q * static_cast<double>(samples_.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

// --- unary round trips -------------------------------------------------------------

void BM_UnaryRaw(benchmark::State& state) {
  auto& bench = Bench::get();
  const auto request = raw_commit_request();
  Latencies latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    grpc::ClientContext context;
    raw::GetCommitResponse response;
    std::promise<grpc::Status> done;
    bench.stub->async()->GetCommit(&context, &request, &response,
                                   [&done](grpc::Status s) { done.set_value(std::move(s)); });
    auto status = done.get_future().get();
    if (!status.ok() || !response.has_commit()) state.SkipWithError("raw call failed");
    latencies.add(Clock::now() - start);
  }
  if (state.thread_index() == 0) latencies.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnaryRaw)->UseRealTime()->Threads(1)->Threads(16);

// The raw stub awaited from a runtime task through the same kind of bridge
// our client uses (the callback posts the outcome to the task's strand):
// what the runtime's resumption costs by itself, without our client.
Task<grpc::Status> raw_commit_in_task(raw::VCSService::Stub& stub, const raw::GetCommitRequest& request) {
  grpc::ClientContext context;
  raw::GetCommitResponse response;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        stub.async()->GetCommit(&context, &request, &response, [h](grpc::Status status) {
          auto executor = asio::get_associated_executor(*h);
          asio::post(executor, [h, status]() mutable { std::move(*h)(std::move(status)); });
        });
      },
      asio::use_awaitable);
}

// Runs `loop` as a task on the runtime's workers and waits for it (block_on
// alone would run it on the benchmark thread).
template <class F>
void on_worker(F loop) {
  nolu::platform::block_on([&]() -> Task<void> { (void)co_await nolu::platform::spawn(std::move(loop)).join(); }());
}

void BM_UnaryRawFromTask(benchmark::State& state) {
  auto& bench = Bench::get();
  const auto request = raw_commit_request();
  Latencies latencies;
  on_worker([&]() -> Task<void> {
    for (auto _ : state) {
      const auto start = Clock::now();
      auto status = co_await raw_commit_in_task(*bench.stub, request);
      if (!status.ok()) state.SkipWithError("raw call failed");
      latencies.add(Clock::now() - start);
    }
  });
  latencies.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnaryRawFromTask)->UseRealTime();

void BM_UnaryTask(benchmark::State& state) {
  auto& bench = Bench::get();
  Latencies latencies;
  // The whole measuring loop runs inside one task on the runtime's workers;
  // the benchmark thread only waits for it.
  on_worker([&]() -> Task<void> {
    for (auto _ : state) {
      const auto start = Clock::now();
      auto commit = co_await bench.ours->get_commit(oid_of(1));
      if (!commit) state.SkipWithError(commit.error().to_string().c_str());
      latencies.add(Clock::now() - start);
    }
  });
  if (state.thread_index() == 0) latencies.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnaryTask)->UseRealTime();

// Sixteen callers on the runtime: each iteration starts that many tasks,
// each making kCallsPerCaller calls, and waits for all of them.
constexpr int kCallers = 16;
constexpr int kCallsPerCaller = 64;

// Each caller task awaits `call()` (a Task<bool>: whether the call succeeded).
template <class Call>
void run_callers(benchmark::State& state, const Call& call) {
  for (auto _ : state) {
    nolu::platform::block_on([&]() -> Task<void> {
      std::vector<nolu::platform::JoinHandle<bool>> callers;
      for (int c = 0; c < kCallers; ++c) {
        callers.push_back(nolu::platform::spawn([&call]() -> Task<bool> {
          bool ok = true;
          for (int i = 0; i < kCallsPerCaller; ++i) ok = (co_await call()) && ok;
          co_return ok;
        }));
      }
      for (auto& caller : callers) {
        auto ok = co_await caller.join();
        if (!ok || !*ok) state.SkipWithError("call failed");
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kCallers * kCallsPerCaller);
}

void BM_UnaryTaskCallers(benchmark::State& state) {
  auto& bench = Bench::get();
  run_callers(state, [&bench]() -> Task<bool> { co_return (co_await bench.ours->get_commit(oid_of(1))).has_value(); });
}
BENCHMARK(BM_UnaryTaskCallers)->UseRealTime();

// The raw stub from sixteen runtime tasks: the runtime's share of the
// sixteen-caller throughput, without our client.
void BM_UnaryRawTaskCallers(benchmark::State& state) {
  auto& bench = Bench::get();
  const auto request = raw_commit_request();
  run_callers(state, [&]() -> Task<bool> { co_return (co_await raw_commit_in_task(*bench.stub, request)).ok(); });
}
BENCHMARK(BM_UnaryRawTaskCallers)->UseRealTime();

void BM_UnaryBlockOn(benchmark::State& state) {
  auto& bench = Bench::get();
  Latencies latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto commit = nolu::platform::block_on(bench.ours->get_commit(oid_of(1)));
    if (!commit) state.SkipWithError(commit.error().to_string().c_str());
    latencies.add(Clock::now() - start);
  }
  if (state.thread_index() == 0) latencies.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnaryBlockOn)->UseRealTime()->Threads(1)->Threads(16);

// The raw stub through block_on: what block_on costs without our client.
void BM_UnaryRawBlockOn(benchmark::State& state) {
  auto& bench = Bench::get();
  const auto request = raw_commit_request();
  Latencies latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto status = nolu::platform::block_on(raw_commit_in_task(*bench.stub, request));
    if (!status.ok()) state.SkipWithError("raw call failed");
    latencies.add(Clock::now() - start);
  }
  if (state.thread_index() == 0) latencies.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnaryRawBlockOn)->UseRealTime()->Threads(1)->Threads(16);

// --- blobs ------------------------------------------------------------------------------

// Reads a whole GetBlob stream with the generated stub's callback reactor,
// appending each chunk's data as it arrives.
class RawBlobReader final : public grpc::ClientReadReactor<raw::BlobChunk> {
 public:
  RawBlobReader(raw::VCSService::Stub& stub, const raw::GetBlobRequest& request, std::size_t reserve) {
    data_.reserve(reserve);
    stub.async()->GetBlob(&context_, &request, this);
    StartRead(&chunk_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    data_.append(chunk_.data());
    StartRead(&chunk_);
  }
  void OnDone(const grpc::Status& s) override { done_.set_value(s); }
  grpc::Status wait() { return done_.get_future().get(); }
  const std::string& data() const { return data_; }

 private:
  grpc::ClientContext context_;
  raw::BlobChunk chunk_;
  std::string data_;
  std::promise<grpc::Status> done_;
};

raw::GetBlobRequest raw_blob_request(const vcs::BlobOid& oid, std::uint64_t length) {
  raw::GetBlobRequest request;
  request.set_repo_id("repo_0123456789abcdef0123");
  request.mutable_blob_oid()->set_value(oid.value.data(), oid.value.size());
  if (length != 0) request.mutable_range()->set_length(length);
  return request;
}

void set_blob_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobSize));
}

void BM_BlobRangeRaw(benchmark::State& state) {
  auto& bench = Bench::get();
  bench.service.set_chunk_size(static_cast<std::size_t>(state.range(0)));
  const auto request = raw_blob_request(bench.blob_oid, kBlobSize);
  for (auto _ : state) {
    RawBlobReader reader(*bench.stub, request, kBlobSize);
    if (!reader.wait().ok() || reader.data().size() != kBlobSize) state.SkipWithError("raw read failed");
  }
  set_blob_bytes(state);
}
BENCHMARK(BM_BlobRangeRaw)->UseRealTime()->Arg(64 << 10)->Arg(1 << 20);

// Reads the blob through our client: get_blob(oid, 0, length, size).
void read_ours(benchmark::State& state, std::uint64_t length, std::optional<std::uint64_t> size) {
  auto& bench = Bench::get();
  bench.service.set_chunk_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto blob = nolu::platform::block_on(bench.ours->get_blob(bench.blob_oid, 0, length, size));
    if (!blob || blob->size() != kBlobSize) state.SkipWithError("read failed");
  }
  set_blob_bytes(state);
}

void BM_BlobRange(benchmark::State& state) { read_ours(state, kBlobSize, std::nullopt); }
BENCHMARK(BM_BlobRange)->UseRealTime()->Arg(64 << 10)->Arg(1 << 20);

void BM_BlobWholeRawSha1(benchmark::State& state) {
  auto& bench = Bench::get();
  bench.service.set_chunk_size(static_cast<std::size_t>(state.range(0)));
  const auto request = raw_blob_request(bench.blob_oid, 0);
  for (auto _ : state) {
    // The raw stub does not know the size in advance.
    RawBlobReader reader(*bench.stub, request, 0);
    if (!reader.wait().ok() || vcs::git_blob_id(reader.data()) != bench.blob_oid) {
      state.SkipWithError("raw read failed");
    }
  }
  set_blob_bytes(state);
}
BENCHMARK(BM_BlobWholeRawSha1)->UseRealTime()->Arg(64 << 10)->Arg(1 << 20);

void BM_BlobWhole(benchmark::State& state) { read_ours(state, 0, std::nullopt); }
BENCHMARK(BM_BlobWhole)->UseRealTime()->Arg(64 << 10)->Arg(1 << 20);

// As the data layer reads a blob it found in a tree: with its size known.
void BM_BlobWholeSized(benchmark::State& state) { read_ours(state, 0, kBlobSize); }
BENCHMARK(BM_BlobWholeSized)->UseRealTime()->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

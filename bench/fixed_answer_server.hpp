#pragma once
// An in-process gRPC server for benchmarks: answers every call, whatever
// the method, with one fixed message, and counts the calls. Lets a
// benchmark time a round trip through our client without a real service.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace nolu::bench {

class FixedAnswer final : public grpc::CallbackGenericService {
 public:
  explicit FixedAnswer(std::string answer) : answer_(std::move(answer)) {}

  // Calls started so far.
  [[nodiscard]] std::uint64_t calls() const noexcept { return calls_.load(std::memory_order_relaxed); }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(const std::string& answer) : slice_(answer), response_(&slice_, 1) { StartRead(&request_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status::OK);
          return;
        }
        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      grpc::Slice slice_;
      grpc::ByteBuffer request_;
      grpc::ByteBuffer response_;
    };
    return new Reactor(answer_);
  }

 private:
  std::string answer_;
  std::atomic<std::uint64_t> calls_{0};
};

// Serves `service` on a free loopback port, written to `port`.
inline std::unique_ptr<grpc::Server> start_server(FixedAnswer& service, int& port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  return builder.BuildAndStart();
}

}  // namespace nolu::bench

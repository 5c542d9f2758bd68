#pragma once
// Test fixture: runs the fake nolu service (testing/fake_service/main.py) as a
// child process and talks to its control API. Each FakeService owns its own
// process on its own free ports, so test binaries and tests running in
// parallel never share state. See testing/fake_service/README.md for the
// control API that `control` reaches.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nolu/platform/result.hpp"

namespace nolu::testing {

struct FakeServiceOptions {
  // Interpreter and script; the defaults come from the build.
  std::string python;
  std::string main_py;
  // Further command-line arguments of main.py.
  std::vector<std::string> extra_args;
  // Guard against a start-up that never completes (not a measurement).
  std::chrono::milliseconds start_timeout{60'000};
};

// A failure of the fixture: `http_status` is the control API's answer status,
// or 0 when the request never got an answer (spawn, start-up, transport).
struct FakeServiceError {
  int http_status = 0;
  std::string message;

  [[nodiscard]] std::string to_string() const;
};

// A fault of the fake itself (an exception inside it) fails the call with
// status UNKNOWN and a message that starts with this text, and writes a line
// starting with "nolu-fake: BUG" on the fake's stderr.
inline constexpr std::string_view kFakeServiceBug = "fake service bug in ";
[[nodiscard]] inline bool is_fake_service_bug(std::string_view status_message) {
  return status_message.starts_with(kFakeServiceBug);
}

// A repository as the control API reports it after creating or seeding it.
struct SeededRepo {
  std::string org;
  std::string name;
  std::string repo_id;     // canonical id (OpenRepoResponse.repo_id)
  std::string change_id;   // 32-character text form of the head change
  std::string commit_oid;  // 40 hex digits
  std::string tree_oid;    // 40 hex digits, root tree of the change
  nlohmann::json record;   // the whole control answer
};

class ControlConnections;

class FakeService {
 public:
  FakeService();
  explicit FakeService(FakeServiceOptions options);
  // Stops the process (and its process group) if it still runs.
  ~FakeService();

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Spawns the fake and waits for its ports line. Not thread-safe with stop().
  [[nodiscard]] Result<void, FakeServiceError> start();
  // Closes the fake's stdin, sends SIGTERM to its process group, waits for it
  // (SIGKILL after a grace period). Idempotent. Not thread-safe with start().
  void stop();
  [[nodiscard]] bool running() const noexcept { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  [[nodiscard]] std::uint16_t grpc_port() const noexcept { return grpc_port_; }
  [[nodiscard]] std::uint16_t rest_port() const noexcept { return rest_port_; }
  [[nodiscard]] std::uint16_t control_port() const noexcept { return control_port_; }
  // "http://127.0.0.1:PORT": the plain-text gRPC endpoint as a client URL.
  [[nodiscard]] std::string grpc_endpoint() const;
  // "127.0.0.1:PORT": the same as a gRPC channel target.
  [[nodiscard]] std::string grpc_target() const;
  // "http://127.0.0.1:PORT/v1": the REST base URL.
  [[nodiscard]] std::string rest_base_url() const;

  // POSTs `body` to the control endpoint `path` (e.g. "/repos") and returns
  // the JSON answer. Thread-safe: calls in flight never share a connection;
  // a finished call leaves its connection open for the next one.
  [[nodiscard]] Result<nlohmann::json, FakeServiceError> control(
      std::string_view path, const nlohmann::json& body = nlohmann::json::object()) const;

  // ------------------------------------------------------------ shorthands
  [[nodiscard]] Result<void, FakeServiceError> reset() const;
  [[nodiscard]] Result<void, FakeServiceError> create_org(std::string_view org,
                                                          std::string_view api_key) const;
  // Creates a repository holding `files` (path -> content or file object, as
  // the control API's /repos takes it); `extra` adds fields to the request.
  [[nodiscard]] Result<SeededRepo, FakeServiceError> create_repo(
      std::string_view org, std::string_view name,
      const nlohmann::json& files = nlohmann::json::object(),
      const nlohmann::json& extra = nlohmann::json::object()) const;
  // create_org (tolerating an existing organisation) followed by create_repo.
  [[nodiscard]] Result<SeededRepo, FakeServiceError> seed_repo(
      std::string_view org, std::string_view api_key, std::string_view name,
      const nlohmann::json& files = nlohmann::json::object(),
      const nlohmann::json& extra = nlohmann::json::object()) const;
  // Registers a fault rule ({"method": ..., "action": ..., ...}); returns its id.
  [[nodiscard]] Result<std::int64_t, FakeServiceError> add_fault(const nlohmann::json& rule) const;
  // The call log (all methods when `method` is empty), oldest first.
  [[nodiscard]] Result<nlohmann::json, FakeServiceError> calls(std::string_view method = {}) const;
  [[nodiscard]] Result<void, FakeServiceError> clear_calls() const;
  // Blocks until `count` of `condition` ("calls", "finished", "held",
  // "watchers") hold for `method`; returns the count reached.
  [[nodiscard]] Result<std::int64_t, FakeServiceError> wait_for(std::string_view condition,
                                                                std::string_view method,
                                                                std::int64_t count = 1,
                                                                double timeout_s = 30.0) const;

 private:
  [[nodiscard]] Result<void, FakeServiceError> read_ports(int fd);

  FakeServiceOptions options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t grpc_port_ = 0;
  std::uint16_t rest_port_ = 0;
  std::uint16_t control_port_ = 0;
  // Kept-alive connections to the control endpoint: a connection per call
  // would cost the fake a TCP handshake and a thread each time.
  std::unique_ptr<ControlConnections> connections_;
};

}  // namespace nolu::testing

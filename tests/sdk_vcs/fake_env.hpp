#pragma once
// Shared fixture of the client tests against the fake service: one fake per
// test process, a fresh organisation and repository per test, and a retry
// clock that never sleeps (its waits only move its own time forward), so the
// real policy runs in microseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/repo_handles.hpp"
#include "nolu/sdk/retry.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/testing/fake_service.hpp"

namespace nolu::sdk::test {

class InstantRetryEnv final : public RetryEnv {
 public:
  RetryInstant now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  double uniform() override { return 0.5; }
  RetryDuration wait(RetryDuration delay) override {
    std::lock_guard lock(mu_);
    now_ += delay;
    return RetryDuration::zero();
  }

 private:
  std::mutex mu_;
  RetryInstant now_{};
};

inline vcs::ObjectOid<vcs::oid_kind::Commit> commit_from_hex(const std::string& hex) {
  vcs::CommitOid oid;
  for (std::size_t i = 0; i < oid.value.size(); ++i) {
    oid.value[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return oid;
}

inline vcs::Bytes bytes(std::string_view text) { return vcs::Bytes(text.begin(), text.end()); }

class VcsFakeTest : public ::testing::Test {
 protected:
  static inline nolu::testing::FakeService* fake_ = nullptr;

  static void SetUpTestSuite() {
    fake_ = new nolu::testing::FakeService();
    auto started = fake_->start();
    ASSERT_TRUE(started) << started.error().to_string();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(fake_->reset());
    nlohmann::json files = {{"README.md", "hello\n"}, {"src/main.c", "int main() { return 0; }\n"}};
    auto seeded = fake_->seed_repo("acme", "k1", "widgets", files);
    ASSERT_TRUE(seeded) << seeded.error().to_string();
    repo_ = *seeded;
    nolu_ = make_client(platform::SecretString("k1"));
    auto opened = platform::block_on(open_repo(widgets(*nolu_), std::nullopt));
    ASSERT_TRUE(opened) << opened.error().to_string();
    vcs_ = opened->client;
    head_change_ = *vcs::ChangeId::from_string(repo_.change_id);
    head_commit_ = commit_from_hex(repo_.commit_oid);
    ASSERT_TRUE(fake_->clear_calls());
  }

  // A test must not end with calls in flight: gRPC's threads would race
  // the process's exit.
  void TearDown() override {
    vcs_.reset();
    for (int i = 0; i < 5000 && active_call_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(active_call_count(), 0) << "calls still in flight";
  }

  std::unique_ptr<NoluClient> make_client(std::optional<platform::SecretString> key) {
    RetryConfig retry;
    retry.env = env_;
    auto builder = NoluClient::builder().with_grpc_endpoint(fake_->grpc_endpoint()).with_base_url(fake_->rest_base_url());
    builder.with_retry(retry);
    if (key) builder.with_api_key(*key);
    auto built = std::move(builder).build();
    EXPECT_TRUE(built) << built.error().debug_string();
    return std::make_unique<NoluClient>(std::move(*built));
  }

  static RepoClient widgets(const NoluClient& client) { return RepoClient(OrgClient(client, "acme"), "widgets"); }

  nlohmann::json calls(std::string_view method) {
    auto c = fake_->calls(method);
    EXPECT_TRUE(c);
    return c ? *c : nlohmann::json::array();
  }
  // The call log without the realtime watchers' streams, which a layer
  // opens in the background once a repository's state is first used, so
  // they may land in the log whenever the machine is slow.
  nlohmann::json requests() {
    nlohmann::json out = nlohmann::json::array();
    for (auto& call : calls("")) {
      const std::string method = call["method"].get<std::string>();
      if (method != "WatchChangeOps" && method != "WatchEvoLog") out.push_back(std::move(call));
    }
    return out;
  }
  void fault(const nlohmann::json& rule) { ASSERT_TRUE(fake_->add_fault(rule)); }
  void clear() {
    ASSERT_TRUE(fake_->control("/faults/clear"));
    ASSERT_TRUE(fake_->clear_calls());
  }

  template <class T>
  T run(platform::Task<T> task) {
    return platform::block_on(std::move(task));
  }

  std::shared_ptr<InstantRetryEnv> env_ = std::make_shared<InstantRetryEnv>();
  nolu::testing::SeededRepo repo_;
  std::unique_ptr<NoluClient> nolu_;
  std::shared_ptr<VcsClient> vcs_;
  vcs::ChangeId head_change_{};
  vcs::CommitOid head_commit_{};
};

}  // namespace nolu::sdk::test

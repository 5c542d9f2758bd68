#pragma once
// The change writer against the fake service over loopback: the seeded
// repository acme/widgets loaded at its head change, with the writer's state
// lock held by the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "fake_env.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/repo_state.hpp"
#include "nolu_data/write_handle/write_handle.hpp"

namespace nolu::core::test {

class WriterTest : public sdk::test::VcsFakeTest {
 protected:
  void SetUp() override {
    VcsFakeTest::SetUp();
    if (HasFatalFailure()) return;
    auto change = run(vcs_->get_change(head_change_));
    ASSERT_TRUE(change) << change.error().to_string();
    head_evolog_ = change->change.evolog_id;
    lock_ = std::make_shared<RepoStateLock>(RepoState{true, head_change_, head_evolog_, head_commit_});
  }

  WriteHandle handle() { return run(WriteHandle::create(vcs_, lock_)); }

  WriteGuard lock_write() {
    auto guard = run(handle().lock_write());
    EXPECT_TRUE(guard) << guard.error().to_string();
    return std::move(*guard);
  }

  // A copy of the state; never waits (fails the test when a writer holds it).
  RepoState state() {
    auto read = lock_->try_read();
    EXPECT_TRUE(read) << "state lock is write-locked";
    return read ? **read : RepoState{};
  }
  void set_state(RepoState state) {
    auto write = lock_->try_write();
    ASSERT_TRUE(write);
    **write = state;
  }
  // Whether nobody holds or waits for the state lock in any mode.
  bool lock_free() { return lock_->try_write().has_value(); }

  nlohmann::json control(const std::string& path, nlohmann::json body) {
    body["org"] = "acme";
    body["repo"] = "widgets";
    auto answer = fake_->control(path, body);
    EXPECT_TRUE(answer) << path << ": " << answer.error().to_string();
    return answer ? *answer : nlohmann::json::object();
  }
  // The file in the live state of the head change, or null when absent.
  nlohmann::json live_file(const std::string& path) {
    auto answer = fake_->control("/file", {{"org", "acme"}, {"repo", "widgets"}, {"path", path},
                                           {"change", head_change_.to_string()}});
    return answer ? *answer : nlohmann::json();
  }

  // The first ApplyOps message of every logged call, oldest first.
  nlohmann::json apply_messages() {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& call : calls("ApplyOps")) out.push_back(call["request"]["messages"][0]);
    return out;
  }

  std::shared_ptr<RepoStateLock> lock_;
  std::uint64_t head_evolog_ = 0;
};

// The client error of a failed writer call, checked for its context.
inline void expect_context(const DataError& error, std::string_view op, std::string_view resource,
                           sdk::StatusCode code) {
  const auto* sdk_error = error.get<DataError::Sdk>();
  ASSERT_NE(sdk_error, nullptr) << error.debug_string();
  EXPECT_EQ(sdk_error->context.op, op) << error.to_string();
  EXPECT_EQ(sdk_error->context.resource, resource) << error.to_string();
  ASSERT_NE(sdk_error->source.vcs(), nullptr);
  EXPECT_EQ(sdk_error->source.vcs()->code(), code) << error.to_string();
  EXPECT_EQ(error.to_string().rfind(std::string(op) + " on " + std::string(resource) + ": ", 0), 0u)
      << error.to_string();
}

inline void expect_internal(const DataError& error, std::string_view message) {
  EXPECT_EQ(error.to_string().rfind("internal nolu bug: " + std::string(message) + " (at ", 0), 0u)
      << error.to_string();
}

}  // namespace nolu::core::test

#pragma once
// Fixture of the change-switch tests: the seeded acme/widgets over the fake
// service, with what a switch may change (RepoState, watermark, conflict
// map, the state lock) read back without waiting.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_fixture.hpp"

namespace nolu::core::test {

class ChangeTest : public DataFakeTest {
 protected:
  // What a change switch may have changed, read without waiting.
  struct Local {
    RepoState state;
    std::uint64_t watermark = 0;
    bool readme_conflicted = false;
    friend bool operator==(const Local&, const Local&) = default;
  };

  // Fails the test when the state is write-locked.
  Local local() {
    auto entry = data_->repo_entry("acme", "widgets");
    EXPECT_TRUE(entry) << entry.error().to_string();
    if (!entry) return {};
    auto read = entry->state->try_read();
    EXPECT_TRUE(read) << "state lock is write-locked";
    return Local{read ? **read : RepoState{}, entry->client->last_op_id(),
                 data_->get_conflict_oids("acme", "widgets", "README.md").has_value()};
  }
  // Whether nobody holds or waits for the repository's state lock.
  bool lock_free() {
    auto entry = data_->repo_entry("acme", "widgets");
    return entry && entry->state->try_write().has_value();
  }
  // Whether the state is write-locked (readers would wait).
  bool write_locked() {
    auto entry = data_->repo_entry("acme", "widgets");
    return entry && !entry->state->try_read().has_value();
  }

  // Every call since the last clear, oldest first.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& call : calls("")) out.push_back(call["method"]);
    return out;
  }

  // A data layer that has loaded nothing.
  void forget_state(NoluData::ReadOnlyNames read_only = {}) {
    data_ = new_data(clock_);
    data_->add_org_sync("acme", *nolu_, MountedRepos::all(), std::move(read_only));
  }

  // Conflicts README.md in the head change (the fake rewrites it to a
  // conflicted commit; bookmarks follow). Returns the change summary.
  nlohmann::json conflict_head() {
    auto set = fake_->control("/changes/conflicts", {{"org", "acme"},
                                                     {"repo", "widgets"},
                                                     {"conflicts", {{{"path", "README.md"},
                                                                     {"adds", {"ours\n", "theirs\n"}},
                                                                     {"removes", {"base\n"}}}}}});
    EXPECT_TRUE(set) << set.error().to_string();
    return set ? *set : nlohmann::json::object();
  }

  // A change made elsewhere on the head commit; its summary.
  nlohmann::json change_elsewhere() {
    auto made = fake_->control("/changes/create", {{"org", "acme"}, {"repo", "widgets"}});
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? *made : nlohmann::json::object();
  }

  vcs::Change change_record(const vcs::ChangeId& id) {
    auto got = run(vcs_->get_change(id));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? got->change : vcs::Change{};
  }

  static std::vector<sdk::ConflictInfo> stale_conflict() {
    return {sdk::ConflictInfo{"README.md", {vcs::BlobOid{}}, {}}};
  }
};

// One failing call of a table: what to arrange, the target revision (or
// revision text), the repository the transition is opened for, what the
// error must be and the calls made.
template <class Target>
struct FailureCase {
  const char* name;
  std::function<void()> arrange;
  Target target;
  std::string guard_repo;
  std::function<void(const DataError&)> check;
  std::vector<std::string> methods;
};

// The error of a switch run in a transition opened for acme/gadgets.
inline void expect_foreign_transition(const DataError& error) {
  EXPECT_TRUE(starts_with(error.to_string(),
                          internal_prefix("checkout transition for acme/gadgets cannot publish acme/widgets")))
      << error.to_string();
}

// The client error of a failed operation, checked for its context.
inline void expect_sdk(const DataError& error, std::string_view op, const std::string& resource) {
  const auto* sdk_error = error.get<DataError::Sdk>();
  ASSERT_NE(sdk_error, nullptr) << error.debug_string();
  EXPECT_EQ(sdk_error->context.op, op);
  EXPECT_EQ(sdk_error->context.resource, resource);
  EXPECT_TRUE(starts_with(error.to_string(), std::string(op) + " on " + resource + ": ")) << error.to_string();
}

}  // namespace nolu::core::test

#pragma once
// A data layer's repository state, empty, with the organisation "acme" of
// the fake service registered; loading helpers for the tests.
#include <memory>
#include <string>
#include <string_view>

#include "fake_env.hpp"
#include "nolu_data/checkout_transition.hpp"
#include "nolu_data/conflict_map.hpp"
#include "nolu_data/mount_list.hpp"
#include "nolu_data/org_client.hpp"
#include "nolu_data/repo_key.hpp"
#include "nolu_data/repo_state.hpp"

namespace nolu::core::test {

class DataOpsTest : public sdk::test::VcsFakeTest {
 protected:
  void SetUp() override {
    VcsFakeTest::SetUp();
    orgs_.add_org_sync(*keys_, mounts_, "acme", *nolu_, MountedRepos::all(), {});
  }

  // Loads acme/`name` as a loading operation would, filed under the id.
  void load(std::string name, RepoState state) {
    ASSERT_TRUE(keys_->register_repository_identity(ResolvedRepository{repo_.repo_id, "acme", name}));
    ASSERT_TRUE(loaded_->insert_new(*keys_, "acme", name, vcs_, state));
  }
  void load_head() { load("widgets", RepoState{true, head_change_, 1, head_commit_}); }

  RepoState state(std::string_view repo = "widgets") {
    auto entry = loaded_->find(*keys_, "acme", repo);
    EXPECT_TRUE(entry);
    if (!entry) return {};
    auto read = entry->state->try_read();
    EXPECT_TRUE(read);
    return **read;
  }

  // Arguments must be literals or otherwise outlive the call.
  CheckoutTransitionGuard transition(std::string_view org, std::string_view repo) {
    auto guard = run(lock_checkout_transition(orgs_, *keys_, org, repo));
    EXPECT_TRUE(guard);
    return std::move(*guard);
  }

  std::size_t count(std::string_view method) { return calls(method).size(); }

  MountList mounts_;
  OrgClients orgs_;
  ConflictMaps conflicts_;
  std::unique_ptr<RepoKeys> keys_ = std::make_unique<RepoKeys>();
  std::unique_ptr<LoadedRepos> loaded_ = std::make_unique<LoadedRepos>();
};

}  // namespace nolu::core::test

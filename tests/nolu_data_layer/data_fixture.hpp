#pragma once
// Fixtures of the NoluData tests: a data layer on a hand-moved memo clock,
// offline (no call is ever made) or with the fake service's organisation
// "acme" registered; and a back door for states a test must set up by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "fake_env.hpp"
#include "kv_cache/kv_cache.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

// What no production caller may do: file a state without a loading
// operation, or look into the maps directly.
struct NoluDataTestAccess {
  static Result<RepoEntry, DataError> insert_state(NoluData& data, std::string id,
                                                  std::shared_ptr<sdk::VcsClient> client, RepoState state) {
    return data.loaded_.insert_new(RepositoryRef::Id{std::move(id)}, std::move(client), state);
  }
  static std::size_t loaded_count(const NoluData& data) { return data.loaded_.size(); }
  static TransitionLockMap& transition_locks(NoluData& data) { return data.keys_.transition_locks(); }
  static std::size_t missing_repos(const NoluData& data) { return data.missing_repos_.size(); }
  // Trees and blobs the caches declined that are held for the next read.
  static std::size_t held_trees(const NoluData& data) { return data.held_trees_.size(); }
  static std::size_t held_blobs(const NoluData& data) { return data.held_blobs_.size(); }
};

namespace test {

// Building a client opens no connection, so an unroutable endpoint is fine.
inline sdk::NoluClient offline_client(std::string base = "http://127.0.0.1:9/v1") {
  auto built = sdk::NoluClient::builder().with_base_url(std::move(base)).build();
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

inline std::shared_ptr<sdk::VcsClient> offline_vcs(std::string repo_id) {
  const sdk::NoluClient org = offline_client();
  return sdk::VcsClient::create(org.channel(), org.api_key(), std::move(repo_id), org.retry());
}

inline std::shared_ptr<NoluData> new_data(std::shared_ptr<const KvClock> clock = nullptr) {
  auto data = platform::block_on(NoluData::create(NoluConfig{}, NoluDataOptions{std::move(clock)}));
  EXPECT_TRUE(data);
  return std::move(*data);
}

// An internal error's text starts with this, then the location.
inline std::string internal_prefix(const std::string& message) {
  return "internal nolu bug: " + message + " (at ";
}

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// NoluData over the fake service, organisation "acme" registered with the
// fixture's client; repository "widgets" seeded.
class DataFakeTest : public sdk::test::VcsFakeTest {
 protected:
  void SetUp() override {
    VcsFakeTest::SetUp();
    data_ = new_data(clock_);
    data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {});
  }

  // Files a loaded state for acme/`name` under the seeded repository's id,
  // as a loading operation would after registering the identity.
  void load(const std::string& name, RepoState state) {
    ASSERT_TRUE(data_->keys().register_repository_identity(ResolvedRepository{repo_.repo_id, "acme", name}));
    ASSERT_TRUE(NoluDataTestAccess::insert_state(*data_, repo_.repo_id, vcs_, state));
  }
  void load_head() { load("widgets", RepoState{true, head_change_, 1, head_commit_}); }

  RepoState state(const std::string& repo = "widgets") {
    auto entry = data_->repo_entry("acme", repo);
    EXPECT_TRUE(entry);
    if (!entry) return {};
    auto read = entry->state->try_read();
    EXPECT_TRUE(read);
    return **read;
  }

  CheckoutTransitionGuard transition(const std::string& org, const std::string& repo) {
    auto guard = run(data_->lock_checkout_transition(org, repo));
    EXPECT_TRUE(guard) << guard.error().to_string();
    return std::move(*guard);
  }

  std::size_t count(std::string_view method) { return calls(method).size(); }
  std::size_t loaded() const { return NoluDataTestAccess::loaded_count(*data_); }

  // Holds every later call of `method` at the fake until release_held().
  void hold(const std::string& method) { fault({{"method", method}, {"action", "hold"}, {"count", 0}}); }
  void wait_held(const std::string& method, std::int64_t n = 1) {
    auto reached = fake_->wait_for("held", method, n);
    ASSERT_TRUE(reached) << reached.error().to_string();
  }
  void release_held() {
    ASSERT_TRUE(fake_->control("/faults/clear"));
    ASSERT_TRUE(fake_->control("/release"));
  }

  std::shared_ptr<ManualKvClock> clock_ = std::make_shared<ManualKvClock>();
  std::shared_ptr<NoluData> data_;
};

}  // namespace test
}  // namespace nolu::core

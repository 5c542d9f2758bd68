// Loaded-repository entries: lookups, the one-state-per-repository
// invariant, and snapshots under the state lock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "async_test_util.hpp"
#include "data_fixture.hpp"

namespace nolu::core {
namespace {

using platform::spawn;
using platform::Task;
using platform::testing::eventually;
using platform::testing::join_blocking;
using test::internal_prefix;
using test::starts_with;

// Exercises the table of loaded repositories: how a state gets in, which names find it, and how
// its lock orders readers and writers. Tests file a state through load and read it back with
// has_repo_state, repo_entry and current_checkout. Entries of one repository point to the same
// client and state lock, so a write through one shows in later snapshots. Test ids repeat a single
// byte, so change_of(1) and change_of(9) differ in every byte.
vcs::ChangeId change_of(std::uint8_t b) {
  vcs::ChangeId id{};
  id.bytes.fill(b);
  return id;
}
vcs::CommitOid commit_of(std::uint8_t b) {
  vcs::CommitOid id{};
  id.value.fill(b);
  return id;
}

class LoadedRepoEntries : public ::testing::Test {
 protected:
  // Registers the identity, then files the state, as the loading
  // operations do.
  RepoEntry load(const std::string& id, RepoState state) {
    // Lookups go from the names to the id, so a state filed without this step could not be found.
    // The names are acme and web whatever id is passed.
    EXPECT_TRUE(data_->keys().register_repository_identity(ResolvedRepository{id, "acme", std::string("web")}));
    auto inserted = NoluDataTestAccess::insert_state(*data_, id, test::offline_vcs(id), state);
    EXPECT_TRUE(inserted);
    return *inserted;
  }
  Result<CheckoutSnapshot, DataError> checkout(std::string org, std::string repo) {
    // Blocks the calling thread until the snapshot is taken. Calling it while holding the state's
    // write lock would hang, since the reader waits for that lock.
    return platform::block_on(data_->current_checkout(std::move(org), std::move(repo)));
  }

  std::shared_ptr<NoluData> data_ = test::new_data();
};

TEST_F(LoadedRepoEntries, NothingIsFoundBeforeTheRepositoryIsLoaded) {
  EXPECT_FALSE(data_->has_repo_state("acme", "web"));
  auto entry = data_->repo_entry("acme", "web");
  ASSERT_FALSE(entry);
  // A state that is not loaded is an internal fault here, so has_repo_state is the call for merely
  // asking.
  EXPECT_NE(entry.error().get<DataError::Fault>(), nullptr);
  EXPECT_TRUE(starts_with(entry.error().to_string(), internal_prefix("repo state not initialized")))
      << entry.error().to_string();
  auto snapshot = checkout("acme", "web");
  ASSERT_FALSE(snapshot);
  EXPECT_TRUE(starts_with(snapshot.error().to_string(), internal_prefix("repo state not initialized")));
}

TEST_F(LoadedRepoEntries, LookupsShareOneClientAndOneStateLockAndInsertNeverReplaces) {
  const RepoState state{true, change_of(1), 7, commit_of(2)};
  const RepoEntry loaded = load("repo_1", state);
  EXPECT_TRUE(data_->has_repo_state("acme", "web"));

  auto a = data_->repo_entry("acme", "web");
  auto b = data_->repo_entry("acme", "web");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // These compare pointers: the entries must share one object, as two equal copies would let their
  // locks and states drift apart.
  EXPECT_EQ(a->client, b->client);
  EXPECT_EQ(a->state, b->state);
  EXPECT_EQ(a->client, loaded.client);
  EXPECT_EQ(a->client->repo_id(), "repo_1");

  // A second load of the same repository is a broken invariant; the first
  // entry stays as it was.
  auto again = NoluDataTestAccess::insert_state(*data_, "repo_1", test::offline_vcs("repo_1"), RepoState{});
  ASSERT_FALSE(again);
  EXPECT_TRUE(starts_with(again.error().to_string(),
                          internal_prefix("repo state appeared while transition lock was held")))
      << again.error().to_string();
  auto after = data_->repo_entry("acme", "web");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, a->state);
  EXPECT_EQ(after->client, a->client);
  // The refused insert carried a default RepoState, so a snapshot equal to the first state shows
  // that none of it got in.
  EXPECT_EQ(checkout("acme", "web"), CheckoutSnapshot::of(state));
}

TEST_F(LoadedRepoEntries, EntriesAreFoundOnlyThroughRegisteredNames) {
  load("repo_1", RepoState{});
  EXPECT_TRUE(data_->has_repo_state("acme", "web"));
  // The first two pairs differ from the registered names only in case. The third passes the
  // repository id, which is not accepted in place of a name.
  for (auto [org, repo] : {std::pair{"acme", "Web"}, {"Acme", "web"}, {"acme", "repo_1"}}) {
    SCOPED_TRACE(std::string(org) + "/" + repo);
    EXPECT_FALSE(data_->has_repo_state(org, repo));
    EXPECT_FALSE(data_->repo_entry(org, repo));
  }
}

TEST_F(LoadedRepoEntries, EmptyRootCheckoutHasAllZeroChangeId) {
  load("repo_1", RepoState{false, vcs::ChangeId{}, 0, vcs::CommitOid{}});
  auto snapshot = checkout("acme", "web");
  // Zero ids are a valid checkout, not a sign that the state is missing.
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->change_id, vcs::ChangeId{});
  EXPECT_EQ(snapshot->commit_id, vcs::CommitOid{});
}

TEST_F(LoadedRepoEntries, CurrentCheckoutWaitsForTheWriterAndSeesItsWrite) {
  const RepoEntry entry = load("repo_1", RepoState{true, change_of(1), 1, commit_of(1)});
  // The write lock is taken before the reader starts; otherwise the reader could finish with the
  // old values.
  auto write = entry.state->try_write();
  ASSERT_TRUE(write);

  std::atomic<bool> done{false};
  auto reader = spawn([&]() -> Task<Result<CheckoutSnapshot, DataError>> {
    auto r = co_await data_->current_checkout("acme", "web");
    // Set only once the snapshot has been returned, so false means the reader has not got past the
    // lock.
    done = true;
    co_return r;
  });
  // Waits until the reader is queued on the lock. Without this, done could be false merely because
  // the task had not started yet.
  ASSERT_TRUE(eventually([&] { return entry.state->waiting() == 1; }));
  EXPECT_FALSE(done.load());

  (*write)->change_id = change_of(9);
  (*write)->evolog_id = 4;
  (*write)->commit_id = commit_of(9);
  // All three fields are written before the lock is released, so the reader gets 9, 4 and 9
  // together and none of the initial ones.
  write->unlock();

  auto seen = join_blocking(std::move(reader));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (CheckoutSnapshot{change_of(9), 4, commit_of(9)}));
}

}  // namespace
}  // namespace nolu::core

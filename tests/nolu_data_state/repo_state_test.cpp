/*
 * Exercises the table of loaded repositories. An identity is registered first, the state is then
 * inserted under it, and from there on lookups go from organisation and repository name through
 * the key table to the entry. An entry pairs a client with a lockable state, and lookups hand out
 * the same two objects, so a writer and a reader meet on one lock. The tests cover misses, a
 * refused second insert, name matching and a read that has to wait for a writer.
 */
#include "nolu_data/repo_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/repo_key.hpp"
#include "test_clients.hpp"

namespace nolu::core {
namespace {

using platform::spawn;
using platform::Task;
using platform::testing::eventually;
using platform::testing::join_blocking;
using platform::testing::run;

// Stops at the open bracket because the tests compare just this prefix and leave the rest of the
// message unchecked.
constexpr const char* kNotInitialized = "internal nolu bug: repo state not initialized (at ";

// Fills every byte with b, so ids made from different values differ, and 0 would give the same id
// as a value-initialised one.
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

struct Loaded {
  RepoKeys keys;
  LoadedRepos loaded;

  Result<RepoEntry, DataError> entry(std::string org, std::string repo) {
    // Capturing by reference works because run finishes the task while the parameters are still
    // alive.
    return *run([&]() -> Task<Result<RepoEntry, DataError>> { co_return co_await loaded.repo_entry(keys, org, repo); }());
  }
  bool has(std::string org, std::string repo) {
    return *run([&]() -> Task<bool> { co_return co_await loaded.has_repo_state(keys, org, repo); }());
  }
  Result<CheckoutSnapshot, DataError> checkout(std::string org, std::string repo) {
    return *run([&]() -> Task<Result<CheckoutSnapshot, DataError>> {
      co_return co_await loaded.current_checkout(keys, org, repo);
    }());
  }
  // Registers the identity, then files the state, as the loading
  // operations do.
  RepoEntry load(const std::string& id, RepoState state) {
    // The ASSERT macros return without a value, so a helper that returns an entry has to use
    // EXPECT.
    EXPECT_TRUE(keys.register_repository_identity(ResolvedRepository{id, "acme", std::string("web")}));
    auto inserted = loaded.insert_new(keys, "acme", "web", test::offline_vcs(id), state);
    EXPECT_TRUE(inserted);
    return *inserted;
  }
};

TEST(LoadedRepos, NothingIsFoundBeforeTheRepositoryIsLoaded) {
  Loaded l;
  EXPECT_FALSE(l.has("acme", "web"));
  auto entry = l.entry("acme", "web");
  ASSERT_FALSE(entry);
  // Asking for a state before it is loaded counts as an internal fault, not as an ordinary "not
  // found" result.
  EXPECT_NE(entry.error().get<DataError::Fault>(), nullptr);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(entry.error().to_string().rfind(kNotInitialized, 0), 0u) << entry.error().to_string();
  auto snapshot = l.checkout("acme", "web");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().to_string().rfind(kNotInitialized, 0), 0u);
  EXPECT_EQ(l.loaded.size(), 0u);
}

TEST(LoadedRepos, LookupsShareOneClientAndOneStateLockAndInsertNeverReplaces) {
  Loaded l;
  // Every field differs from a default RepoState, so the default state offered by the second
  // insert would be noticed if it got in.
  const RepoState state{true, change_of(1), 7, commit_of(2)};
  const RepoEntry loaded = l.load("repo_1", state);
  EXPECT_TRUE(l.has("acme", "web"));

  auto a = l.entry("acme", "web");
  auto b = l.entry("acme", "web");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->client, b->client);
  EXPECT_EQ(a->state, b->state);
  EXPECT_EQ(a->client, loaded.client);
  EXPECT_EQ(a->client->repo_id(), "repo_1");

  // A second load of the same repository is a broken invariant; the first
  // entry stays as it was.
  auto again = l.loaded.insert_new(l.keys, "acme", "web", test::offline_vcs("repo_1"), RepoState{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string().rfind(
                "internal nolu bug: repo state appeared while transition lock was held (at ", 0),
            0u)
      << again.error().to_string();
  auto after = l.entry("acme", "web");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, a->state);
  EXPECT_EQ(after->client, a->client);
  EXPECT_EQ(l.checkout("acme", "web"), CheckoutSnapshot::of(state));
}

TEST(LoadedRepos, EntriesAreFoundOnlyThroughRegisteredNames) {
  Loaded l;
  l.load("repo_1", RepoState{});
  EXPECT_TRUE(l.has("acme", "web"));
  // Names match by exact case, and the repository id does not work in place of the name, although
  // the entry was registered with it.
  for (auto [org, repo] : {std::pair{"acme", "Web"}, {"Acme", "web"}, {"acme", "repo_1"}}) {
    SCOPED_TRACE(std::string(org) + "/" + repo);
    EXPECT_FALSE(l.has(org, repo));
    EXPECT_FALSE(l.entry(org, repo));
  }
}

TEST(LoadedRepos, EmptyRootCheckoutHasAllZeroChangeId) {
  Loaded l;
  // A checkout with no change behind it is still a successful read: callers get zero ids and must
  // not expect an error.
  l.load("repo_1", RepoState{false, vcs::ChangeId{}, 0, vcs::CommitOid{}});
  auto snapshot = l.checkout("acme", "web");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->change_id, vcs::ChangeId{});
  EXPECT_EQ(snapshot->commit_id, vcs::CommitOid{});
}

TEST(LoadedRepos, CurrentCheckoutWaitsForTheWriterAndSeesItsWrite) {
  Loaded l;
  const RepoEntry entry = l.load("repo_1", RepoState{true, change_of(1), 1, commit_of(1)});
  // The write lock is taken before the reader is spawned, so the reader cannot get in first.
  auto write = entry.state->try_write();
  ASSERT_TRUE(write);

  std::atomic<bool> done{false};
  auto reader = spawn([&]() -> Task<Result<CheckoutSnapshot, DataError>> {
    auto r = co_await l.loaded.current_checkout(l.keys, "acme", "web");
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
  // Released by hand, since the guard stays in scope until the test ends and the join below would
  // otherwise wait for a reader that cannot proceed.
  write->unlock();

  auto seen = join_blocking(std::move(reader));
  ASSERT_TRUE(seen);
  // All three fields carry the new values, so the snapshot was taken after the lock was released
  // and not when the read was requested.
  EXPECT_EQ(*seen, (CheckoutSnapshot{change_of(9), 4, commit_of(9)}));
}

}  // namespace
}  // namespace nolu::core

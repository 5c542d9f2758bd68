// Identity registration against live transition mutexes: a held name-keyed
// mutex is re-filed under the id, never split in two.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/keyed_mutex.hpp"
#include "nolu_data/repo_key.hpp"

namespace nolu::core {
namespace {

using platform::spawn;
using platform::Task;
using platform::testing::eventually;
using platform::testing::join_blocking;

platform::KeyedMutexGuard lock_now(TransitionLockMap& map, RepositoryRef key) {
  auto locked = join_blocking(spawn([&map, key]() -> Task<platform::KeyedMutexGuard> {
    RepositoryRef k = key;
    co_return co_await platform::lock_weak_keyed_mutex(map, std::move(k));
  }));
  EXPECT_TRUE(locked.has_value());
  return std::move(*locked);
}

std::shared_ptr<platform::KeyedMutex> live_entry(const TransitionLockMap& map, const RepositoryRef& key) {
  return map.read(key, [](const std::weak_ptr<platform::KeyedMutex>* w) { return w ? w->lock() : nullptr; });
}

ResolvedRepository web(std::string id) { return ResolvedRepository{std::move(id), "acme", std::string("web")}; }

TEST(IdentityLocks, HeldNameMutexIsRefiledUnderTheIdAndWaitersShareIt) {
  RepoKeys keys;
  auto& locks = keys.transition_locks();
  const auto name_key = RepositoryRef::by_name("acme", "web");
  auto held = lock_now(locks, name_key);

  // A transition that started before the identity was known waits on the
  // name-keyed mutex.
  std::atomic<bool> acquired{false};
  const platform::KeyedMutex* waiter_mutex = nullptr;
  auto waiter = spawn([&]() -> Task<void> {
    RepositoryRef key = name_key;
    auto g = co_await platform::lock_weak_keyed_mutex(locks, std::move(key));
    waiter_mutex = g.mutex();
    acquired = true;
  });
  ASSERT_TRUE(eventually([&] { return held.mutex()->waiting() == 1; }));

  ASSERT_TRUE(keys.register_repository_identity(web("r1")).has_value());
  EXPECT_EQ(locks.size(), 1u);
  EXPECT_FALSE(locks.contains(name_key));
  EXPECT_EQ(live_entry(locks, RepositoryRef::by_id("r1")).get(), held.mutex());

  // A transition starting now computes the id key and meets the same mutex.
  std::atomic<bool> late_acquired{false};
  auto late = spawn([&]() -> Task<void> {
    RepositoryRef key = keys.repository_key("acme", "web");
    auto g = co_await platform::lock_weak_keyed_mutex(locks, std::move(key));
    late_acquired = true;
  });
  ASSERT_TRUE(eventually([&] { return held.mutex()->waiting() == 2; }));
  EXPECT_FALSE(acquired.load());
  EXPECT_FALSE(late_acquired.load());

  const platform::KeyedMutex* original = held.mutex();
  held.unlock();
  ASSERT_TRUE(join_blocking(std::move(waiter)).has_value());
  ASSERT_TRUE(join_blocking(std::move(late)).has_value());
  EXPECT_EQ(waiter_mutex, original);
}

TEST(IdentityLocks, LiveMutexesUnderBothKeysRefuseRegistration) {
  RepoKeys keys;
  auto& locks = keys.transition_locks();
  keys.mark_configured_readonly("acme", "web");
  auto by_name = lock_now(locks, RepositoryRef::by_name("acme", "web"));
  auto by_id = lock_now(locks, RepositoryRef::by_id("r1"));

  auto refused = keys.register_repository_identity(web("r1"));
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().to_string();
  EXPECT_EQ(text.rfind("internal nolu bug: repository r1 has a live ID-keyed transition lock while its name-keyed "
                       "lock is held; refusing to split transition mutual exclusion (at ",
                       0),
            0u)
      << text;

  // Nothing changed.
  EXPECT_EQ(keys.repository_id("acme", "web"), std::nullopt);
  EXPECT_EQ(keys.resolved_repository("r1"), std::nullopt);
  EXPECT_EQ(live_entry(locks, RepositoryRef::by_name("acme", "web")).get(), by_name.mutex());
  EXPECT_EQ(live_entry(locks, RepositoryRef::by_id("r1")).get(), by_id.mutex());
  EXPECT_TRUE(keys.read_only_set().contains(RepositoryRef::by_name("acme", "web")));
  EXPECT_FALSE(keys.read_only_set().contains(RepositoryRef::by_id("r1")));
}

TEST(IdentityLocks, DeadIdEntryIsReplacedByTheHeldNameMutex) {
  RepoKeys keys;
  auto& locks = keys.transition_locks();
  lock_now(locks, RepositoryRef::by_id("r1")).unlock();  // leaves a dead id entry
  auto held = lock_now(locks, RepositoryRef::by_name("acme", "web"));

  ASSERT_TRUE(keys.register_repository_identity(web("r1")).has_value());
  EXPECT_EQ(locks.size(), 1u);
  EXPECT_EQ(live_entry(locks, RepositoryRef::by_id("r1")).get(), held.mutex());
}

TEST(IdentityLocks, MutexAlreadyFiledUnderBothKeysIsNoSplit) {
  // Two registrations of one identity racing: the second finds the name's
  // mutex already filed under the id.
  RepoKeys keys;
  auto& locks = keys.transition_locks();
  auto held = lock_now(locks, RepositoryRef::by_name("acme", "web"));
  std::weak_ptr<platform::KeyedMutex> same = live_entry(locks, RepositoryRef::by_name("acme", "web"));
  locks.insert(RepositoryRef::by_id("r1"), same);

  ASSERT_TRUE(keys.register_repository_identity(web("r1")).has_value());
  EXPECT_EQ(locks.size(), 1u);
  EXPECT_EQ(live_entry(locks, RepositoryRef::by_id("r1")).get(), held.mutex());
}


// A repository deleted on the service (and made again under its name with
// another id): retiring the old id gives the held transition mutex and the
// read-only mark back to every name bound to it, so that the transition
// holding it goes on excluding the others and binds the new id with both.
TEST(IdentityLocks, RetiringAnIdFilesItsMutexAndMarkBackUnderItsNames) {
  RepoKeys keys;
  auto& locks = keys.transition_locks();
  keys.mark_configured_readonly("acme", "web");
  auto held = lock_now(locks, RepositoryRef::by_name("acme", "web"));
  ASSERT_TRUE(keys.register_repository_identity(web("r1")).has_value());
  ASSERT_TRUE(keys.bind_repository_name("r1", "acme", "Web", held.mutex()).has_value());
  ASSERT_TRUE(keys.register_repository_identity(ResolvedRepository{"r9", "acme", std::string("api")}).has_value());
  const std::uint64_t version = keys.identity_version();

  const std::vector<RepositoryRef::Name> unbound = keys.retire_identity("r1");
  EXPECT_EQ(unbound.size(), 2u);
  EXPECT_GT(keys.identity_version(), version);
  EXPECT_EQ(keys.resolved_repository("r1"), std::nullopt);
  EXPECT_FALSE(locks.contains(RepositoryRef::by_id("r1")));
  for (const char* name : {"web", "Web"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(keys.repository_id("acme", name), std::nullopt);
    EXPECT_EQ(live_entry(locks, RepositoryRef::by_name("acme", name)).get(), held.mutex());
    EXPECT_TRUE(keys.is_repo_readonly("acme", name));
  }
  EXPECT_EQ(keys.repository_id("acme", "api"), "r9");  // another repository's binding stays

  // A transition starting now computes the name key and meets the held mutex.
  std::atomic<bool> late_acquired{false};
  auto late = spawn([&]() -> Task<void> {
    RepositoryRef key = keys.repository_key("acme", "web");
    auto g = co_await platform::lock_weak_keyed_mutex(locks, std::move(key));
    late_acquired = true;
  });
  ASSERT_TRUE(eventually([&] { return held.mutex()->waiting() == 1; }));

  // The holder binds the live id: one mutex, the mark with it.
  ASSERT_TRUE(keys.register_repository_identity(web("r2")).has_value());
  EXPECT_EQ(keys.repository_id("acme", "web"), "r2");
  EXPECT_EQ(live_entry(locks, RepositoryRef::by_id("r2")).get(), held.mutex());
  EXPECT_TRUE(keys.is_repo_readonly("acme", "web"));
  EXPECT_FALSE(late_acquired.load());
  held.unlock();
  ASSERT_TRUE(join_blocking(std::move(late)).has_value());
}

}  // namespace
}  // namespace nolu::core

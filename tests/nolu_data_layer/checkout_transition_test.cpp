// Checkout transitions: exclusion per repository, re-keying when the id is
// registered, validation of targets.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "async_test_util.hpp"
#include "data_fixture.hpp"

namespace nolu::core {
namespace {

using platform::JoinHandle;
using platform::spawn;
using platform::Task;
using platform::testing::eventually;
using platform::testing::join_blocking;

using GuardResult = Result<CheckoutTransitionGuard, DataError>;

// Runs without a service: the client is offline and only the locks are exercised. The test thread
// takes free locks through lock(), while contenders run as tasks from hold_in_task, whose progress
// is read from waiting() and the held flags.
class Transitions : public ::testing::Test {
 protected:
  // Opening a transition fails for an organisation the data layer does not know.
  void SetUp() override { data_->add_org_sync("acme", test::offline_client(), MountedRepos::all(), {}); }

  // Blocks the test thread, so it must not be called for a repository whose guard the test itself
  // holds: nothing would be left to drop that guard.
  GuardResult lock(std::string org, std::string repo) {
    return platform::block_on(data_->lock_checkout_transition(std::move(org), std::move(repo)));
  }
  // A transition opened from a task that then keeps it until `release` is
  // notified; `held` is set while the guard is held.
  JoinHandle<const platform::KeyedMutex*> hold_in_task(std::string repo, std::atomic<int>& inside, std::atomic<int>& max_inside,
                                             std::atomic<bool>& held, platform::Notify release) {
    // The counters and the flag are captured by reference, so a test has to join the task before
    // they go out of scope.
    return spawn([this, repo, &inside, &max_inside, &held, release]() -> Task<const platform::KeyedMutex*> {
      platform::Notify rel = release;
      auto guard = co_await data_->lock_checkout_transition("acme", repo);
      if (!guard) co_return nullptr;
      // The waiter is made before held is set, so a notify_all sent as soon as the test sees held
      // is not lost.
      auto waiter = rel.waiter();
      const int now = ++inside;
      int seen = max_inside.load();
      // Raises the maximum to now unless another task already stored more; a failed exchange
      // reloads seen, and the loop compares again. Two tasks inside at once would leave 2 here.
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      held = true;
      co_await std::move(waiter).wait();
      // Counted out while the guard is still held, since the guard goes only when the coroutine
      // ends; the next holder therefore never counts this one.
      --inside;
      // The pointer is for comparing identity only; it does not keep the mutex alive.
      co_return guard->mutex();
    });
  }

  // The table holds weak pointers, so null means that the key is absent or that its mutex is gone.
  std::shared_ptr<platform::KeyedMutex> live(const RepositoryRef& key) {
    return NoluDataTestAccess::transition_locks(*data_).read(
        key, [](const std::weak_ptr<platform::KeyedMutex>* w) { return w ? w->lock() : nullptr; });
  }

  std::shared_ptr<NoluData> data_ = test::new_data();
};

TEST_F(Transitions, UnknownOrganisationFailsBeforeLockingAnything) {
  auto guard = lock("globex", "web");
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().to_string(), "org 'globex' not found");
  // The failed call left no entry behind in the lock table.
  EXPECT_EQ(NoluDataTestAccess::transition_locks(*data_).size(), 0u);
}

TEST_F(Transitions, SecondTransitionOfARepositoryStartsOnlyAfterTheFirstGuardIsDropped) {
  auto first = lock("acme", "web");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->holds_gate());
  EXPECT_EQ(first->org(), "acme");
  EXPECT_EQ(first->repo(), "web");

  // Another repository of the organisation is not held up.
  auto other = lock("acme", "api");
  ASSERT_TRUE(other);
  EXPECT_NE(other->mutex(), first->mutex());

  std::atomic<int> inside{0}, max_inside{0};
  std::atomic<bool> held{false};
  platform::Notify release;
  auto second = hold_in_task("web", inside, max_inside, held, release);
  // Waits until the second task is queued; without this, held being false could just mean that it
  // had not started.
  ASSERT_TRUE(eventually([&] { return first->mutex()->waiting() == 1; }));
  EXPECT_FALSE(held.load());

  // The address is saved first because the next line moves the guard into a local that is
  // destroyed at once, which releases it.
  const platform::KeyedMutex* first_mutex = first->mutex();
  { auto drop = std::move(*first); }
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  release.notify_all();
  auto m = join_blocking(std::move(second));
  ASSERT_TRUE(m);
  // The waiter got the mutex it had queued on, not a new one made after the release.
  EXPECT_EQ(*m, first_mutex);
}

TEST_F(Transitions, WaiterUnderTheNameReKeysWhenTheIdIsRegisteredAndExcludesIdCallers) {
  auto holder = lock("acme", "web");
  ASSERT_TRUE(holder);
  const platform::KeyedMutex* name_mutex = holder->mutex();

  std::atomic<int> inside{0}, max_inside{0};
  std::atomic<bool> b_held{false}, c_held{false};
  platform::Notify release_b, release_c;
  auto b = hold_in_task("web", inside, max_inside, b_held, release_b);
  // B has to be queued under the name before the id is registered, or it would look up the id from
  // the start and never re-key.
  ASSERT_TRUE(eventually([&] { return name_mutex->waiting() == 1; }));

  // The id becomes known while the holder is in its transition.
  ASSERT_TRUE(data_->keys().register_repository_identity(ResolvedRepository{"repo_1", "acme", std::string("web")}));
  const auto id_key = RepositoryRef::by_id("repo_1");
  EXPECT_EQ(live(id_key).get(), name_mutex);  // the live mutex moved under the id

  auto c = hold_in_task("web", inside, max_inside, c_held, release_c);  // keyed by the id now
  // C finds the mutex through the id and B through the name, yet both are counted on the same one.
  ASSERT_TRUE(eventually([&] { return name_mutex->waiting() == 2; }));

  { auto drop = std::move(*holder); }
  // B wakes under the name key, sees the id and queues again behind C.
  ASSERT_TRUE(eventually([&] { return c_held.load(); }));
  // C holds the mutex by now, so the single waiter is B, queued for the second time.
  ASSERT_TRUE(eventually([&] {
    auto m = live(id_key);
    return m && m->waiting() == 1;
  }));
  EXPECT_FALSE(b_held.load());
  release_c.notify_all();
  ASSERT_TRUE(eventually([&] { return b_held.load(); }));
  release_b.notify_all();

  auto c_mutex = join_blocking(std::move(c));
  auto b_mutex = join_blocking(std::move(b));
  ASSERT_TRUE(c_mutex);
  ASSERT_TRUE(b_mutex);
  // The holder is not counted, so 1 means that B and C were never inside together, although they
  // queued under different keys.
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(*b_mutex, *c_mutex);  // both ended on the id's mutex
}

TEST_F(Transitions, ValidationComparesExactNamesAndReportsBothPairs) {
  auto guard = lock("acme", "web");
  ASSERT_TRUE(guard);
  EXPECT_TRUE(NoluData::validate_transition_target(*guard, "acme", "web"));

  // The id, once registered, is no substitute for the caller's name.
  ASSERT_TRUE(data_->keys().register_repository_identity(ResolvedRepository{"repo_1", "acme", std::string("web")}));
  struct Case {
    const char* org;
    const char* repo;
  };
  // Differences in case, an added character and the registered id are all refused: the names are
  // compared as text, without resolving them.
  for (const Case c : {Case{"acme", "Web"}, Case{"acme", "web2"}, Case{"Acme", "web"}, Case{"acme", "repo_1"}}) {
    SCOPED_TRACE(std::string(c.org) + "/" + c.repo);
    auto checked = NoluData::validate_transition_target(*guard, c.org, c.repo);
    ASSERT_FALSE(checked);
    const std::string text = checked.error().to_string();
    const std::string expected = std::string("internal nolu bug: checkout transition for acme/web cannot publish ") +
                                 c.org + "/" + c.repo + " (at ";
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    EXPECT_NE(text.find("checkout_transition_test.cpp"), std::string::npos) << text;  // the caller's location
  }
}

TEST_F(Transitions, DebugFormNamesTheFourFields) {
  auto guard = lock("acme", "web");
  ASSERT_TRUE(guard);
  const std::string text = guard->debug_string();
  // Only the names of the two guard fields are pinned; what is printed for their values is left
  // open.
  EXPECT_EQ(text.rfind("CheckoutTransitionGuard { org: \"acme\", repo: \"web\", _org_guard: ", 0), 0u) << text;
  EXPECT_NE(text.find(", _repo_guard: "), std::string::npos) << text;
}

TEST_F(Transitions, DroppingTheResultFreesReadersWhileTheGuardStillExcludesTransitions) {
  ASSERT_TRUE(data_->keys().register_repository_identity(ResolvedRepository{"repo_1", "acme", std::string("web")}));
  auto entry = NoluDataTestAccess::insert_state(*data_, "repo_1", test::offline_vcs("repo_1"), RepoState{});
  ASSERT_TRUE(entry);

  auto guard = lock("acme", "web");
  ASSERT_TRUE(guard);
  auto write = entry->state->try_write();
  ASSERT_TRUE(write);
  (*write)->change_id.bytes.fill(5);
  std::optional<CheckoutTransitionResult> result;
  // The write lock moves into the result, which from here on is what keeps readers out.
  result.emplace(entry->client, std::move(*write), vcs::ChangeId{}, CheckoutSnapshot{}, vcs::TreeOid{});

  auto reader = spawn([&]() -> Task<Result<CheckoutSnapshot, DataError>> {
    co_return co_await data_->current_checkout("acme", "web");
  });
  std::atomic<int> inside{0}, max_inside{0};
  std::atomic<bool> held{false};
  platform::Notify release;
  auto next = hold_in_task("web", inside, max_inside, held, release);
  // Both must be queued before the result is dropped: the reader on the state lock and the next
  // transition on the guard's mutex. Otherwise the checks below could pass without any waiting.
  ASSERT_TRUE(eventually([&] { return entry->state->waiting() == 1 && guard->mutex()->waiting() == 1; }));

  // Releases the state lock only; the guard is a separate object and stays held.
  result.reset();
  auto seen = join_blocking(std::move(reader));
  ASSERT_TRUE(seen && *seen);
  // The reader sees the byte written under the lock, so it ran after the write and not before it.
  EXPECT_EQ((*seen)->change_id.bytes[0], 5);
  EXPECT_FALSE(held.load());
  EXPECT_EQ(guard->mutex()->waiting(), 1u);

  { auto drop = std::move(*guard); }
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  release.notify_all();
  EXPECT_TRUE(join_blocking(std::move(next)));
}

TEST(TreeLoads, OneLoadPerTreeAtATime) {
  auto data = test::new_data();
  vcs::TreeOid a{};
  vcs::TreeOid b{};
  // One differing byte makes b another tree, with a lock of its own.
  b.value[0] = 1;
  auto first = platform::block_on(data->lock_tree_load(a));
  auto other = platform::block_on(data->lock_tree_load(b));  // another tree is not held up
  std::atomic<bool> second_held{false};
  auto second = spawn([&]() -> Task<void> {
    auto guard = co_await data->lock_tree_load(a);
    second_held = true;
  });
  ASSERT_TRUE(eventually([&] { return first.mutex()->waiting() == 1; }));
  EXPECT_FALSE(second_held.load());
  // Released explicitly because first stays in scope to the end of the test, and the join below
  // would otherwise wait forever.
  first.unlock();
  EXPECT_TRUE(join_blocking(std::move(second)));
  EXPECT_TRUE(second_held.load());
}

}  // namespace
}  // namespace nolu::core

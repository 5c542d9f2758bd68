// Path publication (transitions, stable generations, resets, the
// check-and-act step) and write fences, on the component itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_ll/publication.hpp"

namespace nolu::core {
namespace {

using platform::testing::eventually;
using platform::testing::join_blocking;

class PublicationTest : public ::testing::Test {
 protected:
  template <class T>
  T run(platform::Task<T> task) {
    return platform::block_on(std::move(task));
  }
  std::shared_ptr<RepoPathPublication> pub(const char* repo = "web") { return publications_.publication("acme", repo); }
  // (generation, whether a transition runs)
  std::pair<std::uint64_t, std::uint64_t> counters(const std::shared_ptr<RepoPathPublication>& p) {
    return {p->generation(), p->in_transition() ? 1 : 0};
  }
  platform::Task<RepoPathTransition> beginning(const char* repo = "web") {
    return RepoPathPublication::begin_transition(pub(repo));
  }
  RepoPathTransition begin(const char* repo = "web") { return run(beginning(repo)); }
  std::uint64_t stable(const std::shared_ptr<RepoPathPublication>& p) {
    return run(RepoPathPublication::stable_generation(p));
  }
  platform::Task<RepoWriteFenceGuard> fence(const std::string& repo) {
    return publications_.lock_write_fence("acme", repo);
  }

  PathPublications publications_;
};

using P = std::pair<std::uint64_t, std::uint64_t>;

TEST_F(PublicationTest, RecordsAreMadeOncePerPairOfNames) {
  const auto p = pub();
  EXPECT_EQ(counters(p), (P{0, 0}));
  EXPECT_EQ(stable(p), 0u);
  EXPECT_EQ(pub(), p);
  EXPECT_NE(pub("Web"), p);  // names compare byte for byte

  std::vector<std::shared_ptr<RepoPathPublication>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = pub("racing"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST_F(PublicationTest, ATransitionMovesTheGenerationTwice) {
  const auto p = pub();
  {
    RepoPathTransition t = begin();
    EXPECT_EQ(counters(p), (P{1, 1}));
  }
  EXPECT_EQ(counters(p), (P{2, 0}));
  EXPECT_EQ(stable(p), 2u);
}

TEST_F(PublicationTest, ASecondTransitionWaitsForTheFirst) {
  const auto p = pub();
  std::optional<RepoPathTransition> first(begin());
  auto second = platform::spawn(beginning());
  ASSERT_TRUE(eventually([&] { return p->transition_waiters() == 1; }));
  EXPECT_EQ(counters(p), (P{1, 1}));

  // Another pair is not held up.
  { RepoPathTransition other = begin("other"); }
  EXPECT_EQ(stable(pub("other")), 2u);

  first.reset();
  auto t2 = join_blocking(std::move(second));
  ASSERT_TRUE(t2);
  EXPECT_EQ(counters(p), (P{3, 1}));
}

TEST_F(PublicationTest, StableReadersWaitOutATransition) {
  const auto p = pub();
  std::optional<RepoPathTransition> t(begin());
  // Registered on the notifier before the end, whether or not already waiting.
  auto waiting = platform::spawn(RepoPathPublication::wait_for_stability(p));
  auto reading = platform::spawn(RepoPathPublication::stable_generation(p));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_FALSE(reading.is_finished());
  t.reset();
  EXPECT_TRUE(join_blocking(std::move(waiting)));
  EXPECT_EQ(join_blocking(std::move(reading)).value(), 2u);
}

TEST_F(PublicationTest, ACancelledBeginChangesNothing) {
  const auto p = pub();
  std::optional<RepoPathTransition> first(begin());
  auto second = platform::spawn(beginning());
  ASSERT_TRUE(eventually([&] { return p->transition_waiters() == 1; }));
  second.cancel();
  EXPECT_FALSE(join_blocking(std::move(second)));
  first.reset();
  EXPECT_EQ(counters(p), (P{2, 0}));
  EXPECT_FALSE(p->transition_locked());
}

TEST_F(PublicationTest, AResetAddsOneAndStalesEarlierReadings) {
  const auto p = pub();
  const std::uint64_t before_reset = stable(p);
  {
    platform::MutexGuard reset = run(p->lock_state_for_reset());
    EXPECT_EQ(counters(p), (P{1, 0}));
  }
  auto stale = run(p->lock_state_at(before_reset, 42));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "inode 42 is stale (detached)");

  // A reading taken before a whole transition is stale too.
  const std::uint64_t before_transition = stable(p);
  { RepoPathTransition t = begin(); }
  EXPECT_FALSE(run(p->lock_state_at(before_transition, 42)));

  // A current reading holds `state`: a transition begun meanwhile waits
  // until the writer's action is done.
  auto held = run(p->lock_state_at(stable(p), 42));
  ASSERT_TRUE(held);
  auto transition = platform::spawn(beginning());
  ASSERT_TRUE(eventually([&] { return p->state_waiters() == 1; }));
  EXPECT_FALSE(p->in_transition());
  held->unlock();
  EXPECT_TRUE(join_blocking(std::move(transition)));
}

TEST_F(PublicationTest, UnderStateNoReadingFallsBetweenTheStepsOfAnEnd) {
  // What a stable reading sees: with `state` held no transition can begin,
  // only end. While only transitions run, a generation read with `active`
  // at 0 is then even; an end that lowered `active` before moving
  // `generation` would let an odd one out.
  const auto p = pub();
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; i < 5000; ++i) RepoPathTransition t = begin();
    stop = true;
  });
  std::size_t seen = 0;
  std::size_t odd = 0;
  while (!stop.load()) {
    std::optional<platform::MutexGuard> state = p->try_lock_state();
    if (!state) continue;
    if (const std::optional<std::uint64_t> generation = p->settled_generation()) {
      ++seen;
      odd += *generation % 2;
    }
  }
  changer.join();
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(odd, 0u);
}

TEST_F(PublicationTest, AQuietGenerationIsNoneWhileStateIsHeldOrATransitionRuns) {
  const auto p = pub();
  EXPECT_EQ(p->quiet_generation(), std::optional<std::uint64_t>(0));
  {
    std::optional<platform::MutexGuard> held = p->try_lock_state();
    ASSERT_TRUE(held);
    EXPECT_EQ(p->quiet_generation(), std::nullopt);  // a check-and-act may be half done
  }
  {
    RepoPathTransition t = begin();
    EXPECT_EQ(p->quiet_generation(), std::nullopt);
  }
  EXPECT_EQ(p->quiet_generation(), std::optional<std::uint64_t>(2));
  {
    platform::MutexGuard reset = run(p->lock_state_for_reset());
    EXPECT_EQ(p->quiet_generation(), std::nullopt);  // the reset has moved it but is not done
  }
  EXPECT_EQ(p->quiet_generation(), std::optional<std::uint64_t>(3));
}

// `state` lent across a holder's service call: lookups take it and go on;
// every other taker (a writer, a transition's beginning) waits for the
// loan's end, and the lender takes it back ahead of them. A loan dropped
// unreclaimed ends too.
TEST_F(PublicationTest, LentStateServesLookupsOnlyUntilTheLenderTakesItBack) {
  const auto p = pub();
  for (const bool reclaimed : {true, false}) {
    SCOPED_TRACE(reclaimed ? "reclaimed" : "dropped");
    const std::uint64_t generation = stable(p);
    std::optional<StateLoan> loan(RepoPathPublication::lend_state(p, run(p->lock_state())));
    EXPECT_TRUE(p->state_lent());
    auto writer = platform::spawn(p->lock_state());
    auto transition = platform::spawn(beginning());
    {
      platform::MutexGuard looking = run(p->lock_state_for_lookup());
      EXPECT_EQ(p->quiet_generation(), std::nullopt);
    }
    ASSERT_TRUE(eventually([&] { return p->try_lock_state_for_lookup().has_value(); }));
    EXPECT_FALSE(p->try_lock_state());
    // Quiet while lent, once the writer and the transition wait for the
    // loan: each takes the mutex for a moment to find it lent, whenever
    // its task first runs.
    EXPECT_TRUE(eventually([&] { return p->quiet_generation() == std::optional<std::uint64_t>(generation); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writer.is_finished());
    EXPECT_FALSE(transition.is_finished());
    std::optional<platform::MutexGuard> back;
    if (reclaimed) back.emplace(run(loan->reclaim()));
    loan.reset();
    EXPECT_FALSE(p->state_lent());
    if (reclaimed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(writer.is_finished());  // the lender holds `state` again
      back.reset();
    }
    EXPECT_TRUE(join_blocking(std::move(writer)));
    EXPECT_TRUE(join_blocking(std::move(transition)));
  }
  EXPECT_FALSE(p->state_locked());
}

TEST_F(PublicationTest, TheRecordKeepsThePairsFacts) {
  const auto p = pub();
  EXPECT_EQ(p->repo_id(), publications_.intern_repo_id("acme", "web"));
  EXPECT_NE(pub("other")->repo_id(), p->repo_id());

  // The first open's time stays.
  EXPECT_EQ(p->opened_at(), std::nullopt);
  const WallTime first = std::chrono::system_clock::now();
  p->record_opened_at(first);
  p->record_opened_at(first + std::chrono::seconds(5));
  ASSERT_TRUE(p->opened_at());
  EXPECT_EQ(*p->opened_at(), std::chrono::time_point_cast<std::chrono::nanoseconds>(first));

  // Read-only: computed again only when the modes' version moves, whatever
  // the answer cached before.
  struct Step {
    std::uint64_t version;
    bool computed_answer;
    bool expected;
    int computations;
  };
  const std::vector<Step> steps{
      {0, true, true, 1}, {0, false, true, 1}, {1, false, false, 2}, {1, true, false, 2}, {2, true, true, 3},
      {7, false, false, 4}};
  int computations = 0;
  for (const Step& step : steps) {
    const bool answer = p->read_only(step.version, [&] {
      ++computations;
      return step.computed_answer;
    });
    EXPECT_EQ(answer, step.expected) << "version " << step.version;
    EXPECT_EQ(computations, step.computations) << "version " << step.version;
  }
}

TEST_F(PublicationTest, FencesSerialiseOnePairsWriters) {
  RepoWriteFenceGuard first = run(fence("web"));
  EXPECT_EQ(first.repo_id(), publications_.intern_repo_id("acme", "web"));
  auto second = platform::spawn(fence("web"));
  RepoWriteFenceGuard other = run(fence("docs"));  // not held up
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second.is_finished());
  { RepoWriteFenceGuard released = std::move(first); }
  auto got = join_blocking(std::move(second));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->repo_id(), publications_.intern_repo_id("acme", "web"));
  EXPECT_EQ(got->org(), "acme");
}

TEST_F(PublicationTest, ACancelledFenceWaitChangesNothing) {
  std::optional<RepoWriteFenceGuard> first(run(fence("web")));
  auto cancelled = platform::spawn(fence("web"));
  auto next = platform::spawn(fence("web"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(cancelled.is_finished());
  cancelled.cancel();
  EXPECT_FALSE(join_blocking(std::move(cancelled)));
  // The permit goes to the writer still waiting, not to the one that left.
  first.reset();
  ASSERT_TRUE(eventually([&] { return next.is_finished(); }));
  {
    auto got = join_blocking(std::move(next));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->owns_lock());
  }
  RepoWriteFenceGuard again = run(fence("web"));
  EXPECT_TRUE(again.owns_lock());
}

TEST_F(PublicationTest, DeadFenceEntriesAreRevivedOrPruned) {
  const auto entries = [&] { return publications_.write_fence_entries(); };
  { RepoWriteFenceGuard g = run(fence("web")); }
  ASSERT_EQ(entries(), 1u);
  { RepoWriteFenceGuard g = run(fence("web")); }  // revives its own dead entry
  EXPECT_EQ(entries(), 1u);

  for (int i = entries(); i < 1023; ++i) {
    RepoWriteFenceGuard g = run(fence("r" + std::to_string(i)));
  }
  ASSERT_EQ(entries(), 1023u);
  { RepoWriteFenceGuard g = run(fence("one-more")); }  // 1023: nothing pruned
  EXPECT_EQ(entries(), 1024u);
  RepoWriteFenceGuard live = run(fence("pruner"));  // 1024: the dead go first
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace nolu::core

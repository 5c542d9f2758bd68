// The realtime watcher record: its hint buffer (record, drain, overflow and
// the degraded state) and the handles of its two tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/realtime_watcher.hpp"

namespace nolu::core {
namespace {

// Drives a RealtimeWatcher directly, with no stream and no layer behind it. The buffer tests
// record hints under hand-picked op ids, then drain to a bound. The watcher compares that bound
// with what it has recorded, drained and lost, and answers either with paths or with a full
// invalidation. The task tests hand over join handles of parked coroutines and learn of
// cancellation from a counter that the unwound frames raise.
vcs::ChangeId watched_change() {
  vcs::ChangeId id;
  id.bytes.fill(3);
  return id;
}

std::vector<Invalidation> hints_of(std::initializer_list<std::pair<const char*, bool>> list) {
  std::vector<Invalidation> hints;
  for (const auto& [path, recursive] : list) hints.push_back(Invalidation{path, recursive});
  return hints;
}

// All n hints share one path and still fill the buffer, because pending hints are counted as
// recorded and merged only by a drain.
std::vector<Invalidation> many_hints(std::size_t n) { return std::vector<Invalidation>(n, Invalidation{"f", false}); }

InvalidationOutcome selective(std::map<std::string, bool> paths) { return InvalidationOutcome::selective(std::move(paths)); }

// Counts the parked tasks whose frames were unwound (cancelled).
struct UnwoundCount {
  std::atomic<int> value{0};
  // Cancelled frames unwind on the runtime's threads, so a test has to wait for the count instead
  // of reading it right after a cancel.
  void wait_for(int n) const {
    while (value.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// The default argument gives a private counter to tests that do not look at unwinding.
platform::JoinHandle<void> parked_task(std::shared_ptr<UnwoundCount> unwound = std::make_shared<UnwoundCount>()) {
  return platform::spawn([unwound]() -> platform::Task<void> {
    struct OnUnwind {
      // Shared ownership keeps the counter valid for a task that is still parked when its test
      // returns.
      std::shared_ptr<UnwoundCount> count;
      ~OnUnwind() { count->value.fetch_add(1); }
    } guard{unwound};
    // The hour outlasts the test, so a count that rises during it comes from cancellation and not
    // from the sleep ending.
    co_await platform::sleep_for(std::chrono::hours(1));
  });
}

TEST(RealtimeWatcherBuffer, DrainsMergedPathsInOrderAndDiscardsWhatADrainCovered) {
  RealtimeWatcher watcher(watched_change(), 1);
  // Op id 0 is at the initial drained-through bound.
  watcher.record_invalidations(0, hints_of({{"zero", false}}));
  EXPECT_EQ(watcher.pending_count(), 0U);
  EXPECT_EQ(watcher.max_recorded_op_id(), 0U);

  watcher.record_invalidations(2, hints_of({{"src/a", false}, {"b", false}}));
  // The same path as in op 2, now recursive. The merge has to keep the wider form.
  watcher.record_invalidations(3, hints_of({{"src/a", true}}));
  watcher.record_invalidations(5, hints_of({{"later", false}}));
  watcher.record_invalidations(4, {});  // an empty list still counts as delivered
  // Two hints from op 2, one from op 3, one from op 5 and none from op 4 make 4; src/a is still
  // counted twice.
  EXPECT_EQ(watcher.pending_count(), 4U);

  // Takes ops 2 to 4 and leaves op 5 pending. The answer can be selective because ids up to 5 have
  // been recorded, so nothing at or below 4 is unaccounted for.
  EXPECT_EQ(watcher.drain_invalidations_through(4), selective({{"b", false}, {"src/a", true}}));
  EXPECT_EQ(watcher.pending_count(), 1U);
  // Ids at or below the bound arrive late: discarded, yet they still raise
  // the recorded maximum.
  watcher.record_invalidations(4, hints_of({{"late", false}}));
  EXPECT_EQ(watcher.pending_count(), 1U);
  EXPECT_EQ(watcher.drained_through_op_id(), 4U);

  // A drain that takes nothing while the stream is ahead is an empty
  // selective outcome.
  EXPECT_EQ(watcher.drain_invalidations_through(4), selective({}));
  EXPECT_EQ(watcher.drain_invalidations_through(5), selective({{"later", false}}));
}

TEST(RealtimeWatcherBuffer, ADrainBeyondWhatTheStreamDeliveredIsFull) {
  RealtimeWatcher watcher(watched_change(), 1);
  watcher.record_invalidations(3, hints_of({{"a", false}}));
  // Only op 3 has been recorded, so ops 4 to 7 may have touched paths the buffer knows nothing of.
  // The answer is full, the pending hint is dropped as covered, and the drained bound moves to 7.
  EXPECT_EQ(watcher.drain_invalidations_through(7), InvalidationOutcome::make_full());
  EXPECT_EQ(watcher.pending_count(), 0U);
  // Ops 6 and 7 are at or below the drained bound of 7: the full answer already covered them, so
  // buffering their hints would only repeat work.
  watcher.record_invalidations(6, hints_of({{"b", false}}));
  watcher.record_invalidations(7, hints_of({{"c", false}}));
  EXPECT_EQ(watcher.pending_count(), 0U);
  watcher.record_invalidations(8, hints_of({{"d", true}}));
  // One full answer does not stick. The stream has now reached op 8, so this drain is selective
  // again.
  EXPECT_EQ(watcher.drain_invalidations_through(8), selective({{"d", true}}));

  // The widest bound takes everything, and nothing is buffered after it.
  watcher.record_invalidations(9, hints_of({{"e", false}}));
  // The drained bound becomes the largest possible id, which leaves every later id, such as 1000,
  // at or below it. Arithmetic such as bound + 1 would wrap to 0 here.
  EXPECT_EQ(watcher.drain_invalidations_through(std::numeric_limits<std::uint64_t>::max()),
            InvalidationOutcome::make_full());
  watcher.record_invalidations(1000, hints_of({{"f", false}}));
  EXPECT_EQ(watcher.pending_count(), 0U);
}

TEST(RealtimeWatcherBuffer, OverflowDegradesToFullUntilADrainCoversTheLostRange) {
  log::ScopedCapture capture;
  RealtimeWatcher watcher(watched_change(), 1);
  // Fills the buffer to exactly its limit in two records. Reaching the limit is not yet an
  // overflow: nothing is lost and nothing is logged.
  watcher.record_invalidations(1, many_hints(RealtimeWatcher::kMaxPendingHints - 1));
  watcher.record_invalidations(2, many_hints(1));
  EXPECT_EQ(watcher.pending_count(), RealtimeWatcher::kMaxPendingHints);
  EXPECT_EQ(watcher.lost_through_op_id(), 0U);
  constexpr std::string_view kOverflow =
      "pending invalidation buffer overflowed; degrading to full invalidation until a drain covers the lost range";
  EXPECT_TRUE(capture->find(log::Level::Warn, kLLRealtimeWatcherTarget, kOverflow).empty());

  // One hint over the limit empties the whole buffer and marks everything through op 5 as lost.
  // The drained bound stays at 0, since no drain has taken place.
  watcher.record_invalidations(5, many_hints(1));
  EXPECT_EQ(watcher.pending_count(), 0U);
  EXPECT_EQ(watcher.lost_through_op_id(), 5U);
  EXPECT_EQ(watcher.drained_through_op_id(), 0U);
  EXPECT_EQ(capture
                ->find(log::Level::Warn, kLLRealtimeWatcherTarget, kOverflow,
                       {log::field("change_id", watched_change().to_string()), log::field("lost_through_op_id", 5)})
                .size(),
            1U);

  // Op 6 lies beyond the lost range, so it is buffered as usual while the watcher is degraded. It
  // survives the drains to 4 and 5 and comes out of the drain to 6.
  watcher.record_invalidations(6, hints_of({{"kept", false}}));
  // Below the lost range: full, and still degraded.
  EXPECT_EQ(watcher.drain_invalidations_through(4), InvalidationOutcome::make_full());
  EXPECT_EQ(watcher.lost_through_op_id(), 5U);
  // Covering it: full once more, then normal again.
  EXPECT_EQ(watcher.drain_invalidations_through(5), InvalidationOutcome::make_full());
  // Zero is the value for "nothing lost"; from here on drains can be selective.
  EXPECT_EQ(watcher.lost_through_op_id(), 0U);
  EXPECT_EQ(watcher.drain_invalidations_through(6), selective({{"kept", false}}));
}

TEST(RealtimeWatcherTasks, HandlesOfAnotherInstallationAreCancelledAndTheWatcherCancelsItsOwn) {
  const auto stale = std::make_shared<UnwoundCount>();
  const auto installed = std::make_shared<UnwoundCount>();
  platform::JoinHandle<void> stale_ops = parked_task(stale);
  platform::JoinHandle<void> stale_evolog = parked_task(stale);
  platform::JoinHandle<void> ops = parked_task(installed);
  platform::JoinHandle<void> evolog = parked_task(installed);
  {
    RealtimeWatcher watcher(watched_change(), 7);
    EXPECT_TRUE(watcher.is_alive());  // still being installed
    vcs::ChangeId other = watched_change();
    // Only the change id differs while the generation stays 7, so the refusal below rests on the
    // change id alone.
    other.bytes[0] = 9;
    // The handles are moved in even when the watcher refuses them, so it has to cancel them
    // itself; otherwise two tasks would run on with no owner.
    EXPECT_FALSE(watcher.install_tasks(other, 7, std::move(stale_ops), std::move(stale_evolog)));
    stale->wait_for(2);
    EXPECT_TRUE(watcher.is_alive());
    EXPECT_TRUE(watcher.install_tasks(watched_change(), 7, std::move(ops), std::move(evolog)));
    EXPECT_TRUE(watcher.is_alive());
    // Refusing the stale pair did not disturb the pair that was accepted.
    EXPECT_EQ(installed->value.load(), 0);
  }
  // The destructor cancelled both installed tasks (a dropped handle alone
  // would not).
  installed->wait_for(2);
}

TEST(RealtimeWatcherTasks, IsNotAliveOnceEitherTaskEnded) {
  platform::JoinHandle<void> ended = platform::spawn([]() -> platform::Task<void> { co_return; });
  platform::JoinHandle<void> running = parked_task();
  (void)platform::block_on(ended.join());
  RealtimeWatcher watcher(watched_change(), 1);
  // A task that has already ended is still accepted. Liveness is judged when asked, and one ended
  // task of the two is enough to lose it.
  ASSERT_TRUE(watcher.install_tasks(watched_change(), 1, std::move(ended), std::move(running)));
  EXPECT_FALSE(watcher.is_alive());
}

}  // namespace
}  // namespace nolu::core

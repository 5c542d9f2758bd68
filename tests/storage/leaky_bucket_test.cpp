/*
 * Exercises a periodic task runner: each test starts a bucket with a period, the runtime spawner
 * and a coroutine callback whose TickControl result decides whether ticking goes on. The callbacks
 * run asynchronously, so they report through atomics or a mutex-guarded vector, and the tests poll
 * with eventually before asserting. A log capture has to exist before the start whose messages it
 * checks.
 */
#include "leaky_bucket/leaky_bucket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/log.hpp"

namespace nolu::core {
namespace {

using namespace std::chrono_literals;
using platform::Task;
using platform::testing::eventually;
using Clock = std::chrono::steady_clock;

TEST(LeakyBucket, TheFirstTickIsImmediate) {
  std::atomic<int> calls{0};
  LeakyBucket bucket;
  // With a period of an hour, a count of 1 can only come from a tick that did not wait for the
  // period.
  bucket.start(1h, TaskSpawner::runtime(), [&]() -> Task<TickControl> {
    ++calls;
    co_return TickControl::Continue;
  });
  EXPECT_TRUE(bucket.started());
  EXPECT_TRUE(eventually([&] { return calls == 1; }));
}

TEST(LeakyBucket, BreakEndsTheTask) {
  log::ScopedCapture capture;
  std::atomic<int> calls{0};
  LeakyBucket bucket;
  bucket.start(1ms, TaskSpawner::runtime(), [&]() -> Task<TickControl> {
    // Pre-increment makes the calls see 1, 2, 3, so the third one breaks.
    co_return ++calls == 3 ? TickControl::Break : TickControl::Continue;
  });
  ASSERT_TRUE(eventually([&] { return bucket.finished(); }));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(capture->contains(log::Level::Trace, kLeakyBucketLogTarget,
                                "LeakyBucket: callback signalled Break, exiting"));
}

TEST(LeakyBucket, CallbacksNeverOverlapAndMissedTicksAreSkipped) {
  constexpr auto kPeriod = 10ms;
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  LeakyBucket bucket;
  bucket.start(kPeriod, TaskSpawner::runtime(), [&]() -> Task<TickControl> {
    const int now_in = ++in_flight;
    most_in_flight = std::max(most_in_flight.load(), now_in);
    std::size_t n = 0;
    {
      // The lock ends with this block, before the co_await: a coroutine may resume on another
      // thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu);
      starts.push_back(Clock::now());
      n = starts.size();
    }
    // The first call overruns ten periods.
    if (n == 1) co_await platform::sleep_for(10 * kPeriod);
    // Lowered only after the sleep, so a call entering during the overrun would have counted 2.
    --in_flight;
    co_return n == 5 ? TickControl::Break : TickControl::Continue;
  });
  ASSERT_TRUE(eventually([&] { return bucket.finished(); }));
  EXPECT_EQ(most_in_flight, 1);
  std::lock_guard lock(mu);
  // Guards starts[4] below. The bound there is 100 + 20 - 5 = 115 ms, while caught-up ticks would
  // put the fifth start near 100 ms.
  ASSERT_EQ(starts.size(), 5u);
  // The late tick fires at once, then the schedule resumes: the calls after
  // it are a period apart. Caught-up ticks would follow the slow call back
  // to back. (A slow machine only delays calls, never brings them closer.)
  EXPECT_GE(starts[4] - starts[0], 10 * kPeriod + 2 * kPeriod - 5ms);
}

TEST(LeakyBucket, ASecondStartIsIgnoredWithAWarning) {
  log::ScopedCapture capture;
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  LeakyBucket bucket;
  bucket.start(1ms, TaskSpawner::runtime(), [&]() -> Task<TickControl> {
    ++first;
    co_return TickControl::Continue;
  });
  bucket.start(1ms, TaskSpawner::runtime(), [&]() -> Task<TickControl> {
    ++second;
    co_return TickControl::Continue;
  });
  EXPECT_TRUE(capture->contains(log::Level::Warn, kLeakyBucketLogTarget, "LeakyBucket::start called twice; ignoring"));
  // Three ticks of the first callback give a wrongly started second one time to show itself.
  ASSERT_TRUE(eventually([&] { return first >= 3; }));
  EXPECT_EQ(second, 0);
}

TEST(LeakyBucket, DroppingTheBucketEndsItsTask) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<int> calls{0};
  std::optional<LeakyBucket> bucket(std::in_place);
  // The move leaves the test only a weak reference, so watch expires only when the callback is
  // destroyed.
  bucket->start(1ms, TaskSpawner::runtime(), [token = std::move(token), &calls]() -> Task<TickControl> {
    ++calls;
    co_return TickControl::Continue;
  });
  ASSERT_TRUE(eventually([&] { return calls >= 2; }));
  bucket.reset();
  // The task's frame, and the callback in it, go once the cancellation lands.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace nolu::core

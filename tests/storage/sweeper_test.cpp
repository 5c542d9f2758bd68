// The write-back buffer's sweeper: which entries a sweep picks, in which
// order it publishes them, how it backs off from failing keys, and the
// background task that runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "fake_wal_backend.hpp"
#include "nolu/platform/log.hpp"

namespace nolu::core {
namespace {

using namespace std::chrono_literals;
using platform::Task;
using platform::testing::eventually;
using testing::as_bytes;
using testing::TestKey;
using testing::TestWal;
using testing::WalFixture;

using testing::kA;
using testing::kB;
constexpr SweepThresholds kDefaults{500ms, 500ms};

std::vector<TestKey> published_keys(const WalFixture& f) {
  std::vector<TestKey> keys;
  for (const auto& [key, bytes] : f.store->published()) keys.push_back(key);
  return keys;
}

TestWal::Sweeper sweeper_of(const WalFixture& f) { return TestWal::Sweeper(f.wal, f.wal->config()); }

TEST(WalSweep, PicksEntriesIdleOrDirtyLongEnough) {
  WalFixture f;
  const WalClock::time_point t0 = f.clock->now();
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("idle"))));
  // kB is written every 100 ms from t0 to t0 + 400 ms.
  for (int i = 0; i <= 4; ++i) {
    ASSERT_TRUE(f.run(f.wal->write(kB, 0, as_bytes("busy"))));
    if (i < 4) f.clock->advance(100ms);
  }
  struct Case {
    WalClock::duration at;
    std::vector<TestKey> expected;
  };
  for (const Case& c : {Case{-1s, {}}, Case{400ms, {}}, Case{499ms, {}}, Case{500ms, {kA, kB}}, Case{2s, {kA, kB}}}) {
    EXPECT_EQ(f.wal->flushable_candidates(t0 + c.at, kDefaults), c.expected) << (c.at / 1ms) << " ms";
  }
  // A clean entry is never picked.
  ASSERT_TRUE(f.run(f.wal->flush(kA)));
  EXPECT_EQ(f.wal->flushable_candidates(t0 + 2s, kDefaults), std::vector<TestKey>{kB});
}

TEST(WalSweep, SkipsEntriesBeingPublished) {
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("a"))));
  f.store->gate_flushes();
  auto flushing = platform::spawn(f.wal->flush(kA));
  ASSERT_TRUE(eventually([&] { return f.store->gate_waiters == 1; }));
  EXPECT_EQ(f.wal->flushable_candidates(f.clock->now() + 1s, kDefaults), std::vector<TestKey>{});
  f.store->open_gate();
  ASSERT_TRUE(*platform::testing::join_blocking(std::move(flushing)));
}

TEST(WalSweep, PublishesIdleEntriesInAscendingKeyOrder) {
  WalFixture f;
  for (TestKey key : {TestKey{5, 1}, TestKey{1, 9}, TestKey{1, 2}, TestKey{3, 0}}) {
    ASSERT_TRUE(f.run(f.wal->write(key, 0, as_bytes("x"))));
  }
  auto sweeper = sweeper_of(f);
  f.clock->advance(400ms);
  EXPECT_EQ(f.run(sweeper.sweep()), TickControl::Continue);
  EXPECT_EQ(f.store->flushes, 0);
  f.clock->advance(100ms);
  EXPECT_EQ(f.run(sweeper.sweep()), TickControl::Continue);
  EXPECT_EQ(published_keys(f), (std::vector<TestKey>{{1, 2}, {1, 9}, {3, 0}, {5, 1}}));
  EXPECT_TRUE(f.wal->dirty_keys().empty());
}

TEST(WalSweep, FailingKeysAreLoggedAndRetriedWithAGrowingDelay) {
  WalFixture f;
  log::ScopedCapture capture;
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("refused"))));
  f.store->fail_flushes_of(kA, "no");
  auto sweeper = sweeper_of(f);
  f.clock->advance(1s);
  auto attempts = [&] { return static_cast<int>(published_keys(f).size()); };
  auto sweep = [&] { EXPECT_EQ(f.run(sweeper.sweep()), TickControl::Continue); };

  sweep();
  EXPECT_EQ(attempts(), 1);
  EXPECT_EQ(capture->find(log::Level::Warn, kWriteWalLogTarget, "write_wal sweeper: flush failed",
                          {log::field("err", "Backend(FakeError(\"no\"))")})
                .size(),
            1u);

  // Another key in the same sweeps goes through, failures or not.
  ASSERT_TRUE(f.run(f.wal->write(kB, 0, as_bytes("fine"))));
  f.clock->advance(1s);
  sweep();  // 1 s after the first failure: kA retried (and fails again), kB published
  EXPECT_EQ(attempts(), 3);
  EXPECT_FALSE(f.wal->inspect(kB)->dirty);

  // After the second failure the delay is 4 ticks (400 ms).
  f.clock->advance(399ms);
  sweep();
  EXPECT_EQ(attempts(), 3);
  f.clock->advance(1ms);
  sweep();
  EXPECT_EQ(attempts(), 4);

  // The delay doubles up to 5 s, and stays there.
  for (auto delay : {800ms, 1600ms, 3200ms, 5000ms, 5000ms}) {
    const int before = attempts();
    f.clock->advance(delay - 1ms);
    sweep();
    EXPECT_EQ(attempts(), before) << (delay / 1ms);
    f.clock->advance(1ms);
    sweep();
    EXPECT_EQ(attempts(), before + 1) << (delay / 1ms);
  }
  EXPECT_EQ(capture->find(log::Level::Warn, kWriteWalLogTarget, "write_wal sweeper: flush failed").size(),
            static_cast<std::size_t>(attempts() - 1));

  // Once the key goes through, it is forgotten.
  EXPECT_EQ(sweeper.retrying(), 1u);
  f.store->stop_failing(kA);
  f.clock->advance(5s);
  sweep();
  EXPECT_FALSE(f.wal->inspect(kA)->dirty);
  EXPECT_EQ(sweeper.retrying(), 0u);
}

// The sweeper and a bounded drain retry with pauses of their own, so they
// ask the backend to try once (it must not hold what it holds for a whole
// retry budget while other keys wait); a flush by key and a plain drain
// let it retry within its own budget.
TEST(WalSweep, BackgroundPublicationsAskTheBackendToTryOnce) {
  struct Case {
    const char* who;
    std::function<void(WalFixture&)> publish;
    int single_tries;
  };
  const Case cases[] = {
      {"flush by key", [](WalFixture& f) { ASSERT_TRUE(f.run(f.wal->flush(kA))); }, 0},
      {"drain", [](WalFixture& f) { ASSERT_TRUE(f.run(f.wal->drain_all())); }, 0},
      {"bounded drain", [](WalFixture& f) { ASSERT_TRUE(f.run(f.wal->drain_all_within(60s))); }, 1},
      {"sweep",
       [](WalFixture& f) {
         f.clock->advance(1s);
         EXPECT_EQ(f.run(sweeper_of(f).sweep()), TickControl::Continue);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    WalFixture f;
    ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("x"))));
    c.publish(f);
    EXPECT_EQ(f.store->flushes.load(), 1);
    EXPECT_EQ(f.store->single_tries.load(), c.single_tries);
    EXPECT_FALSE(f.wal->inspect(kA)->dirty);
  }
}

TEST(WalSweep, EndsOnceTheBufferIsGone) {
  WalFixture f;
  auto sweeper = sweeper_of(f);
  f.wal.reset();
  EXPECT_EQ(f.run(sweeper.sweep()), TickControl::Break);
}

WalConfig with_tick(WalClock::duration tick) {
  WalConfig config = WalConfig::defaults();
  config.sweep_tick = std::chrono::duration_cast<std::chrono::milliseconds>(tick);
  return config;
}

TEST(WalSweeper, TheFirstSweepRunsAtOnce) {
  WalFixture f(with_tick(1h));
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("due"))));
  f.clock->advance(1s);
  TestWal::start_sweeper(f.wal, TaskSpawner::runtime());
  EXPECT_TRUE(eventually([&] { return f.store->flushes == 1; }));
}

TEST(WalSweeper, PublishesInTheBackgroundOnceIdleLongEnough) {
  WalFixture f(with_tick(5ms));
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("background"))));
  TestWal::start_sweeper(f.wal, TaskSpawner::runtime());
  f.clock->advance(400ms);
  // Each sweep reads the clock once: wait for a few whole sweeps.
  const int reads = f.clock->reads();
  ASSERT_TRUE(eventually([&] { return f.clock->reads() >= reads + 3; }));
  EXPECT_EQ(f.store->flushes, 0);
  f.clock->advance(100ms);
  ASSERT_TRUE(eventually([&] { return f.store->flushes == 1; }));
  EXPECT_TRUE(eventually([&] { return !f.wal->inspect(kA)->dirty; }));
}

TEST(WalSweeper, StartsOnceAndEndsWithTheBuffer) {
  log::ScopedCapture capture;
  WalFixture f(with_tick(5ms));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Runs the sweeper task inside one that notes when its frame goes away.
  TaskSpawner observed([ended](Task<void> task, platform::SourceLoc loc) {
    auto watched = [ended, task = std::move(task)]() mutable -> Task<void> {
      struct Mark {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Mark() { *flag = true; }
      } mark{ended};
      co_await std::move(task);
    };
    return platform::spawn(std::move(watched), loc);
  });
  TestWal::start_sweeper(f.wal, observed);
  TestWal::start_sweeper(f.wal, observed);
  EXPECT_TRUE(capture->contains(log::Level::Warn, kLeakyBucketLogTarget, "LeakyBucket::start called twice; ignoring"));
  const int reads = f.clock->reads();
  ASSERT_TRUE(eventually([&] { return f.clock->reads() >= reads + 2; }));
  EXPECT_FALSE(*ended);

  f.wal.reset();
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

}  // namespace
}  // namespace nolu::core

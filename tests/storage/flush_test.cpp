// Publishing write-back buffer entries: flush and the drains.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fake_wal_backend.hpp"

namespace nolu::core {
namespace {

using platform::spawn;
using platform::testing::eventually;
using platform::testing::join_blocking;
using testing::as_bytes;
using testing::FakeError;
using testing::TestKey;
using testing::TestWal;
using testing::WalFixture;

using testing::kA;
using testing::kB;

TEST(WalFlush, AbsentAndCleanEntriesNeedNoBackend) {
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->flush(kA)));
  f.store->put(kB, "clean", 1);
  ASSERT_TRUE(f.run(f.wal->ensure_loaded(kB)));
  ASSERT_TRUE(f.run(f.wal->flush(kB)));
  EXPECT_EQ(f.store->flushes, 0);
}

TEST(WalFlush, PublishesTheContentAndTurnsTheEntryClean) {
  WalFixture f;
  f.store->put(kA, "old", 1);
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("new content"))));
  ASSERT_TRUE(f.run(f.wal->flush(kA)));
  EXPECT_EQ(f.store->published(), (std::vector<std::pair<TestKey, std::string>>{{kA, "new content"}}));
  auto info = f.wal->inspect(kA);
  EXPECT_FALSE(info->dirty);
  EXPECT_FALSE(info->flushing);
  EXPECT_FALSE(info->pinned);
  EXPECT_EQ(info->version, f.store->get(kA).second);
  EXPECT_EQ(f.store->pins_live, 0);
  EXPECT_EQ(f.content(kA), "new content");  // a clean entry keeps its bytes
}

TEST(WalFlush, AWriteDuringTheBackendCallKeepsTheEntryDirty) {
  WalFixture f;
  f.store->put(kA, "", 1);
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("first"))));
  f.store->gate_flushes();
  auto flushing = spawn(f.wal->flush(kA));
  ASSERT_TRUE(eventually([&] { return f.store->gate_waiters == 1; }));
  EXPECT_TRUE(f.wal->inspect(kA)->flushing);
  ASSERT_TRUE(f.run(f.wal->write(kA, 5, as_bytes(" second"))));
  f.store->open_gate();
  ASSERT_TRUE(*join_blocking(std::move(flushing)));

  auto info = f.wal->inspect(kA);
  EXPECT_TRUE(info->dirty);
  EXPECT_TRUE(info->pinned);
  EXPECT_FALSE(info->flushing);
  EXPECT_EQ(info->version, 1u);  // not the version of the older content

  f.store->open_gate();
  ASSERT_TRUE(f.run(f.wal->flush(kA)));
  EXPECT_FALSE(f.wal->inspect(kA)->dirty);
  EXPECT_EQ(f.store->get(kA).first, "first second");
  EXPECT_EQ(f.store->pins_live, 0);
}

// The key is forgotten and written anew while its old content is being
// published: the new entry counts its writes from the start again, so only
// the buffer-wide write sequence tells the two apart.
TEST(WalFlush, AKeyForgottenAndWrittenAgainDuringThePublicationStaysDirty) {
  WalFixture f;
  f.store->put(kA, "", 1);
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("OLD"))));
  f.store->gate_flushes();
  auto flushing = spawn(f.wal->flush(kA));
  ASSERT_TRUE(eventually([&] { return f.store->gate_waiters == 1; }));
  f.wal->forget_sync(kA);
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("NEW"))));
  EXPECT_EQ(f.wal->inspect(kA)->generation, 1u);  // as the published entry's was
  f.store->open_gate();
  ASSERT_TRUE(*join_blocking(std::move(flushing)));
  EXPECT_EQ(f.store->get(kA).first, "OLD");

  auto info = f.wal->inspect(kA);
  EXPECT_EQ(f.content(kA), "NEW");
  EXPECT_TRUE(info->dirty);
  EXPECT_TRUE(info->pinned);
  EXPECT_EQ(info->version, 1u);  // the version its content started from

  f.store->open_gate();
  ASSERT_TRUE(f.run(f.wal->flush(kA)));
  EXPECT_EQ(f.store->get(kA).first, "NEW");
  EXPECT_FALSE(f.wal->inspect(kA)->dirty);
  EXPECT_EQ(f.store->pins_live, 0);
}

TEST(WalFlush, ABackendErrorLeavesTheEntryDirty) {
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("x"))));
  f.store->fail_flushes_of(kA, "service said no");
  auto flushed = f.run(f.wal->flush(kA));
  ASSERT_FALSE(flushed);
  ASSERT_TRUE(flushed.error().is_backend());
  EXPECT_EQ(*flushed.error().as_backend(), FakeError{"service said no"});
  auto info = f.wal->inspect(kA);
  EXPECT_TRUE(info->dirty);
  EXPECT_TRUE(info->pinned);
  EXPECT_FALSE(info->flushing);
}

// Content the backend refuses for good is not sent again by sweeps and
// drains (it would fail every one of them), yet kept: it has no other copy.
// A write clears the refusal; a write made while the refused content was
// out was never refused.
TEST(WalFlush, RefusedContentIsKeptButPassedByUntilWrittenAgain) {
  WalFixture f;
  f.store->put(kA, "stored", 1);
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("bad"))));
  f.store->refuse_flushes_of(kA, "invalid path");
  auto flushed = f.run(f.wal->flush(kA));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(*flushed.error().as_backend(), (FakeError{"invalid path", true}));
  auto info = f.wal->inspect(kA);
  EXPECT_TRUE(info->dirty && info->pinned && info->refused && !info->flushing);
  EXPECT_EQ(f.content(kA), "badred");
  ASSERT_TRUE(f.run(f.wal->drain_all()));
  f.clock->advance(std::chrono::hours(1));
  EXPECT_TRUE(f.wal->flushable_candidates(f.clock->now(), {std::chrono::seconds(0), std::chrono::seconds(0)}).empty());
  EXPECT_EQ(f.store->flushes, 1);

  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("ok!"))));
  EXPECT_FALSE(f.wal->inspect(kA)->refused);
  f.store->stop_failing(kA);
  ASSERT_TRUE(f.run(f.wal->drain_all()));
  EXPECT_EQ(f.store->get(kA).first, "ok!red");
  EXPECT_EQ(f.store->pins_live, 0);

  ASSERT_TRUE(f.run(f.wal->write(kB, 0, as_bytes("refused"))));
  f.store->refuse_flushes_of(kB, "invalid content");
  f.store->gate_flushes();
  auto flushing = spawn(f.wal->flush(kB));
  ASSERT_TRUE(eventually([&] { return f.store->gate_waiters == 1; }));
  ASSERT_TRUE(f.run(f.wal->write(kB, 0, as_bytes("REFUSED, then fixed"))));
  f.store->open_gate();
  EXPECT_FALSE(*join_blocking(std::move(flushing)));
  info = f.wal->inspect(kB);
  EXPECT_TRUE(info->dirty && !info->refused);
  f.store->stop_failing(kB);
  f.store->open_gate();
  ASSERT_TRUE(f.run(f.wal->drain_all()));
  EXPECT_EQ(f.store->get(kB).first, "REFUSED, then fixed");
}

// A refusal for good of exactly the last write puts back what the entry
// held before it: the file reads as it did, and nothing is left to send.
TEST(WalFlush, ARefusalForGoodUndoesTheWriteItRefused) {
  using Write = std::function<platform::Task<Result<void, TestWal::Error>>(TestWal&)>;
  struct Case {
    const char* name;
    bool load_first;      // the entry is there, clean, before the write
    bool pending_first;   // ... and holds "pending", whose publication failed
    Write write;
    const char* content;  // what the buffer reads afterwards
    bool dirty;
    std::uint64_t restored;
  };
  const auto replace_with_length = [](TestWal& wal) {
    return wal.replace(kA, as_bytes("bad"), WalUndoable::Yes, 6);
  };
  const auto replace = [](TestWal& wal) { return wal.replace(kA, as_bytes("bad"), WalUndoable::Yes); };
  const auto append = [](TestWal& wal) -> platform::Task<Result<void, TestWal::Error>> {
    auto written = co_await wal.write(kA, 6, as_bytes("bad"), WalUndoable::Yes);
    if (!written) co_return make_unexpected(std::move(written).error());
    co_return Result<void, TestWal::Error>{};
  };
  const Case cases[] = {
      {"a replacement of a key without entry", false, false, replace_with_length, "<none>", false, 6},
      {"a replacement of a clean entry", true, false, replace, "stored", false, 6},
      {"an append to a clean entry", true, false, append, "stored", false, 6},
      {"a replacement of unpublished content", true, true, replace, "pending", true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalFixture f;
    f.stored(kA, "stored", c.load_first);
    if (c.pending_first) {
      ASSERT_TRUE(f.run(f.wal->replace(kA, as_bytes("pending"))));
      f.store->fail_flushes_of(kA, "unreachable");
      ASSERT_FALSE(f.run(f.wal->flush(kA)));
    }
    ASSERT_TRUE(f.run(c.write(*f.wal)));
    f.store->refuse_flushes_of(kA, "invalid");
    ASSERT_FALSE(f.run(f.wal->flush(kA)));
    EXPECT_EQ(f.content(kA), c.content);
    auto info = f.wal->inspect(kA);
    EXPECT_EQ(info.has_value() && info->dirty, c.dirty);
    EXPECT_EQ(info.has_value() && info->pinned, c.dirty);
    EXPECT_FALSE(info.has_value() && info->refused);
    EXPECT_EQ(f.store->pins_live, c.dirty ? 1 : 0);
    EXPECT_EQ(f.store->restored(), (std::vector<std::pair<TestKey, std::uint64_t>>{{kA, c.restored}}));
    // Nothing refused is queued; unpublished content still is.
    f.store->stop_failing(kA);
    ASSERT_TRUE(f.run(f.wal->drain_all()));
    EXPECT_EQ(f.store->get(kA).first, c.dirty ? c.content : "stored");
  }
  // Content moved into the buffer has no other copy: its refusal keeps it.
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->replace(kA, as_bytes("moved here"))));
  f.store->refuse_flushes_of(kA, "invalid");
  ASSERT_FALSE(f.run(f.wal->flush(kA)));
  EXPECT_EQ(f.content(kA), "moved here");
  EXPECT_TRUE(f.wal->inspect(kA)->refused);
  EXPECT_TRUE(f.store->restored().empty());
}

// A write its caller publishes itself has one outcome. Whatever the
// publication's failure (passing or for good), the write is undone and
// nothing is left for a sweep or a drain to send later; published, the
// entry is clean. Until its owner publishes it, nobody else does: the
// sweeper passes it by, and a drain or a flush by key waits for it.
TEST(WalOwnedWrite, PublishedByItsOwnerOnlyAndUndoneByAnyFailure) {
  using Write = std::function<platform::Task<Result<std::uint64_t, TestWal::Error>>(TestWal&)>;
  const auto replace = [](TestWal& wal) { return wal.replace_owned(kA, as_bytes("new"), 6); };
  const auto append = [](TestWal& wal) -> platform::Task<Result<std::uint64_t, TestWal::Error>> {
    auto written = co_await wal.write_owned(kA, 6, as_bytes("+new"));
    if (!written) co_return make_unexpected(std::move(written).error());
    co_return written->write_seq;
  };
  struct Case {
    const char* name;
    Write write;
    bool load_first;
    bool refused;  // the failure: refused for good, else one that may pass
  };
  const Case cases[] = {
      {"a replacement of a key without entry, failure that may pass", replace, false, false},
      {"a replacement of a clean entry, refused", replace, true, true},
      {"an append, failure that may pass", append, true, false},
      {"an append, refused", append, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalFixture f;
    f.stored(kA, "stored", c.load_first);
    auto seq = f.run(c.write(*f.wal));
    ASSERT_TRUE(seq);
    // Nobody else publishes it meanwhile.
    EXPECT_TRUE(f.wal->inspect(kA)->owned);
    f.clock->advance(std::chrono::hours(1));
    EXPECT_TRUE(f.wal->flushable_candidates(f.clock->now(), {std::chrono::seconds(0), std::chrono::seconds(0)}).empty());
    auto draining = spawn(f.wal->drain_all());
    auto flushing = spawn(f.wal->flush(kA));
    if (c.refused) {
      f.store->refuse_flushes_of(kA, "invalid");
    } else {
      f.store->fail_flushes_of(kA, "quota");
    }
    auto published = f.run(f.wal->publish_write(kA, *seq));
    ASSERT_FALSE(published);
    EXPECT_EQ(f.store->flushes, 1);
    // As if it had never been made, with nothing left to send.
    EXPECT_EQ(f.content(kA), c.load_first ? "stored" : "<none>");
    EXPECT_EQ(f.store->restored(), (std::vector<std::pair<TestKey, std::uint64_t>>{{kA, 6}}));
    EXPECT_TRUE(*join_blocking(std::move(draining)));
    EXPECT_TRUE(*join_blocking(std::move(flushing)));
    EXPECT_EQ(f.store->flushes, 1);
    EXPECT_EQ(f.store->pins_live, 0);

    // Written and published again, it lands and the entry turns clean.
    f.store->stop_failing(kA);
    seq = f.run(c.write(*f.wal));
    ASSERT_TRUE(seq);
    EXPECT_EQ(f.run(f.wal->publish_write(kA, *seq)), WalWriteOutcome::Published);
    EXPECT_EQ(f.store->get(kA).first, f.content(kA));
    EXPECT_FALSE(f.wal->inspect(kA)->dirty);
    EXPECT_FALSE(f.wal->inspect(kA)->owned);
    EXPECT_EQ(f.store->pins_live, 0);
  }
}

// The entry went (a presentation reset detaches the file and forgets its
// entry) before its owner published it: nothing is sent, and the owner is
// told so, to make its write again where the path now leads.
TEST(WalOwnedWrite, AnEntryForgottenBeforeItsPublicationIsTaken) {
  WalFixture f;
  auto seq = f.run(f.wal->replace_owned(kA, as_bytes("gone"), 0));
  ASSERT_TRUE(seq);
  f.wal->forget_sync(kA);
  EXPECT_EQ(f.run(f.wal->publish_write(kA, *seq)), WalWriteOutcome::Taken);
  // Forgotten and written anew by another owner: not this write either.
  auto again = f.run(f.wal->replace_owned(kA, as_bytes("other"), 0));
  ASSERT_TRUE(again);
  EXPECT_EQ(f.run(f.wal->publish_write(kA, *seq)), WalWriteOutcome::Taken);
  EXPECT_EQ(f.store->flushes, 0);
  EXPECT_EQ(f.run(f.wal->publish_write(kA, *again)), WalWriteOutcome::Published);
  EXPECT_EQ(f.store->get(kA).first, "other");
}

TEST(WalFlush, ConcurrentFlushesOfOneKeyMakeOneBackendCall) {
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("once"))));
  f.store->gate_flushes();
  auto first = spawn(f.wal->flush(kA));
  ASSERT_TRUE(eventually([&] { return f.store->gate_waiters == 1; }));
  auto second = spawn(f.wal->flush(kA));
  f.store->open_gate();
  EXPECT_TRUE(*join_blocking(std::move(first)));
  EXPECT_TRUE(*join_blocking(std::move(second)));
  EXPECT_EQ(f.store->flushes, 1);
  EXPECT_FALSE(f.wal->inspect(kA)->dirty);
}

TEST(WalFlush, ACancelledFlushLeavesTheEntryDirtyAndUnmarked) {
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("pending"))));
  f.store->gate_flushes();
  auto flushing = spawn(f.wal->flush(kA));
  ASSERT_TRUE(eventually([&] { return f.store->gate_waiters == 1; }));
  flushing.cancel();
  auto outcome = join_blocking(std::move(flushing));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_cancelled());

  auto info = f.wal->inspect(kA);
  EXPECT_TRUE(info->dirty);
  EXPECT_TRUE(info->pinned);
  EXPECT_FALSE(info->flushing);
  // The publication lock was given back: the next flush gets through.
  f.store->open_gate();
  ASSERT_TRUE(f.run(f.wal->flush(kA)));
  EXPECT_FALSE(f.wal->inspect(kA)->dirty);
}

TEST(WalDrain, OneFailingKeyDoesNotStopTheOthers) {
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("a"))));
  ASSERT_TRUE(f.run(f.wal->write(kB, 0, as_bytes("b"))));
  f.store->fail_flushes_of(kA, "a is refused");
  auto drained = f.run(f.wal->drain_all());
  ASSERT_FALSE(drained);
  EXPECT_EQ(*drained.error().as_backend(), FakeError{"a is refused"});
  EXPECT_TRUE(f.wal->inspect(kA)->dirty);
  EXPECT_FALSE(f.wal->inspect(kB)->dirty);
  EXPECT_EQ(f.store->flushes, 2);  // the failed key was not retried
}

// A bounded drain (what a close runs) tries a failing key again until it
// is published or the patience is spent, then names what is left: neither
// what was published nor what was refused for good.
TEST(WalDrain, WithinItsPatienceAFailingKeyIsTriedAgain) {
  struct Case {
    const char* name;
    int failures;  // publications of kA that fail before one passes
    std::vector<TestKey> unpublished;
  };
  const Case cases[] = {{"the failures pass", 3, {}}, {"they never do", 1000, {kA}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalFixture f;
    ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("a"))));
    ASSERT_TRUE(f.run(f.wal->write(kB, 0, as_bytes("b"))));
    const TestKey refused{3, 1};
    ASSERT_TRUE(f.run(f.wal->write(refused, 0, as_bytes("c"))));
    f.store->fail_flushes_of(kA, "unreachable");
    f.store->refuse_flushes_of(refused, "invalid");
    int tries = 0;
    // Each publication takes the service ten seconds.
    f.store->on_flush = [&](const TestKey& key) {
      f.clock->advance(std::chrono::seconds(10));
      if (key == kA && ++tries == c.failures) f.store->stop_failing(kA);
    };
    // And between tries time passes ten times as fast as it does here.
    std::atomic<bool> draining{true};
    std::thread passing([&] {
      while (draining) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        f.clock->advance(std::chrono::milliseconds(10));
      }
    });
    auto drained = f.run(f.wal->drain_all_within(std::chrono::seconds(60)));
    draining = false;
    passing.join();
    EXPECT_EQ(f.store->get(kB).first, "b");
    EXPECT_EQ(f.store->get(refused).first, "");
    if (c.unpublished.empty()) {
      ASSERT_TRUE(drained);
      EXPECT_EQ(f.store->get(kA).first, "a");
      EXPECT_EQ(tries, c.failures);
      continue;
    }
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().keys, c.unpublished);
    ASSERT_TRUE(drained.error().last.has_value());
    EXPECT_EQ(*drained.error().last->as_backend(), FakeError{"unreachable"});
    // No try starts once the patience is spent: 60 s of 10-second tries,
    // the refused key's and kB's among them.
    EXPECT_LE(tries, 5);
    EXPECT_TRUE(f.wal->inspect(kA)->dirty);
  }
}

TEST(WalDrain, OnlyKeysTheFilterAcceptsArePublished) {
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("a"))));
  ASSERT_TRUE(f.run(f.wal->write(kB, 0, as_bytes("b"))));
  auto only_b = [](const TestKey& key) { return key == kB; };
  ASSERT_TRUE(f.run(f.wal->drain_filtered(only_b)));
  EXPECT_TRUE(f.wal->inspect(kA)->dirty);
  EXPECT_FALSE(f.wal->inspect(kB)->dirty);
}

TEST(WalDrain, WaitsForAPublicationInProgressThenPublishesWhatIsLeft) {
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("v1"))));
  f.store->gate_flushes();
  auto elsewhere = spawn(f.wal->flush(kA));
  ASSERT_TRUE(eventually([&] { return f.store->gate_waiters == 1; }));
  auto drain = spawn(f.wal->drain_all());
  // Written again while the other publication runs: still dirty after it.
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("v2"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(drain.is_finished());
  EXPECT_EQ(f.store->flushes, 1);

  f.store->open_gate(2);
  ASSERT_TRUE(*join_blocking(std::move(elsewhere)));
  ASSERT_TRUE(*join_blocking(std::move(drain)));
  EXPECT_EQ(f.store->flushes, 2);
  EXPECT_FALSE(f.wal->inspect(kA)->dirty);
  EXPECT_EQ(f.store->get(kA).first, "v2");
}

TEST(WalFlush, DeadPublicationLocksArePrunedAtTheThreshold) {
  WalFixture f;
  auto touch_many = [&]() -> platform::Task<void> {
    for (std::uint64_t i = 0; i < kFlushLockPruneThreshold; ++i) {
      auto r = co_await f.wal->flush(TestKey{100 + i, 0});
      EXPECT_TRUE(r);
    }
  };
  f.run(touch_many());
  EXPECT_EQ(f.wal->flush_lock_count(), kFlushLockPruneThreshold);
  ASSERT_TRUE(f.run(f.wal->flush(kA)));
  EXPECT_EQ(f.wal->flush_lock_count(), 1u);
}

TEST(WalStress, ConcurrentWritesPublicationsAndSweepsLoseNothing) {
  WalConfig config = WalConfig::defaults();
  config.idle_threshold = {};
  config.max_dirty_age = {};
  config.sweep_tick = std::chrono::milliseconds(1);
  WalFixture f(config);
  f.store->yield_in_flushes();
  testing::TestWal::start_sweeper(f.wal, TaskSpawner::runtime());

  constexpr std::uint64_t kKeys = 6;
  constexpr int kWriters = 4;
  constexpr int kWrites = 150;
  std::vector<platform::JoinHandle<void>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(spawn([wal = f.wal, w]() -> platform::Task<void> {
      for (int i = 0; i < kWrites; ++i) {
        const TestKey key{1 + static_cast<std::uint64_t>(i) % kKeys, 0};
        const std::string piece = fmt::format("w{}:{:04}|", w, i);
        if (i % 37 == 0) {
          EXPECT_TRUE(co_await wal->truncate(key, static_cast<std::uint64_t>(i % 5)));
        } else {
          EXPECT_TRUE(co_await wal->write(key, static_cast<std::uint64_t>(w) * piece.size(), as_bytes(piece)));
        }
        if (i % 11 == 0) {
          EXPECT_TRUE(co_await wal->flush(key));
        }
        co_await platform::yield_now();
      }
    }));
  }
  for (auto& writer : writers) ASSERT_TRUE(join_blocking(std::move(writer)));
  ASSERT_TRUE(f.run(f.wal->drain_all()));

  // Every key's last content reached the store, and nothing is left pinned.
  for (std::uint64_t k = 1; k <= kKeys; ++k) {
    const TestKey key{k, 0};
    auto info = f.wal->inspect(key);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->dirty);
    EXPECT_FALSE(info->flushing);
    EXPECT_EQ(f.store->get(key).first, f.content(key)) << k;
    EXPECT_EQ(info->version, f.store->get(key).second) << k;
  }
  EXPECT_EQ(f.store->pins_live, 0);
  EXPECT_GT(f.store->flushes, 0);
}

}  // namespace
}  // namespace nolu::core

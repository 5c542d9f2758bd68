#include "nolu/platform/keyed_mutex.hpp"
#include "nolu/platform/keyed_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"

namespace nolu::platform {
namespace {

using platform::JoinHandle;
using platform::spawn;
using platform::Task;
using platform::testing::eventually;
using platform::testing::join_blocking;

using Map = WeakMutexMap<std::string>;

// Locks from a task and hands the guard back to the test thread.
KeyedMutexGuard lock_now(Map& map, std::string key) {
  auto locked = join_blocking(spawn([&map, key]() -> Task<KeyedMutexGuard> {
    std::string k = key;
    co_return co_await lock_weak_keyed_mutex(map, std::move(k));
  }));
  EXPECT_TRUE(locked.has_value());
  return std::move(*locked);
}

std::weak_ptr<KeyedMutex> entry_of(const Map& map, const std::string& key) {
  return map.read(key, [](const std::weak_ptr<KeyedMutex>* w) { return w ? *w : std::weak_ptr<KeyedMutex>(); });
}

TEST(KeyedWeakMutex, EntryLivesOnlyWhileTheMutexIsHeld) {
  Map map;
  auto guard = lock_now(map, "k");
  ASSERT_TRUE(guard.owns_lock());
  EXPECT_EQ(map.size(), 1u);
  auto first = entry_of(map, "k");
  EXPECT_TRUE(lock_entry_live(first));
  EXPECT_EQ(first.lock().get(), guard.mutex());

  guard.unlock();
  EXPECT_FALSE(guard.owns_lock());
  EXPECT_FALSE(lock_entry_live(first));
  EXPECT_EQ(map.size(), 1u);  // dead, kept until swept or revived

  // Relocking revives the same entry with a new mutex.
  auto again = lock_now(map, "k");
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(lock_entry_live(entry_of(map, "k")));
  EXPECT_FALSE(lock_entry_live(first));
}

TEST(KeyedWeakMutex, SameKeySerialisesOnOneMutexAndOtherKeysDoNot) {
  Map map;
  auto held = lock_now(map, "k");
  std::atomic<bool> acquired{false};
  const KeyedMutex* seen = nullptr;
  auto waiter = spawn([&]() -> Task<void> {
    std::string key = "k";
    auto g = co_await lock_weak_keyed_mutex(map, std::move(key));
    seen = g.mutex();
    acquired = true;
  });
  ASSERT_TRUE(eventually([&] { return held.mutex()->waiting() == 1; }));
  EXPECT_FALSE(acquired.load());

  // Another key is free while "k" is held.
  auto other = lock_now(map, "other");
  EXPECT_TRUE(other.owns_lock());
  EXPECT_NE(other.mutex(), held.mutex());
  EXPECT_FALSE(acquired.load());

  const KeyedMutex* held_mutex = held.mutex();
  held.unlock();  // the waiter keeps the mutex alive, so its address stays meaningful
  ASSERT_TRUE(join_blocking(std::move(waiter)).has_value());
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(seen, held_mutex);
  EXPECT_EQ(map.size(), 2u);
}

TEST(KeyedWeakMutex, CancelledWaiterLeavesNoLiveEntry) {
  Map map;
  auto held = lock_now(map, "k");
  auto waiter = spawn([&map]() -> Task<void> {
    std::string key = "k";
    auto g = co_await lock_weak_keyed_mutex(map, std::move(key));
  });
  ASSERT_TRUE(eventually([&] { return held.mutex()->waiting() == 1; }));
  waiter.cancel();
  auto outcome = join_blocking(std::move(waiter));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_EQ(held.mutex()->waiting(), 0u);

  auto entry = entry_of(map, "k");
  held.unlock();
  EXPECT_FALSE(lock_entry_live(entry));
}

TEST(KeyedWeakMutex, GuardOutlivesTheRemovalOfItsEntry) {
  Map map;
  auto held = lock_now(map, "k");
  std::weak_ptr<KeyedMutex> mutex = entry_of(map, "k");
  ASSERT_TRUE(map.remove("k"));
  EXPECT_TRUE(held.owns_lock());
  EXPECT_TRUE(lock_entry_live(mutex));
  EXPECT_TRUE(held.mutex()->is_locked());
  // The key gets a fresh mutex meanwhile; the old one dies with its guard.
  auto fresh = lock_now(map, "k");
  EXPECT_NE(fresh.mutex(), held.mutex());
  held = KeyedMutexGuard();
  EXPECT_FALSE(lock_entry_live(mutex));
}

TEST(KeyedWeakMutex, SweepStartsAtTheThresholdAndKeepsLiveEntries) {
  Map map;
  for (std::size_t i = 0; i + 1 < kLockMapSweepThreshold; ++i) (void)lock_now(map, "dead-" + std::to_string(i));
  ASSERT_EQ(map.size(), kLockMapSweepThreshold - 1);

  // Below the threshold nothing is swept: the new key becomes entry 1024.
  auto kept = lock_now(map, "kept");
  EXPECT_EQ(map.size(), kLockMapSweepThreshold);
  // At the threshold every dead entry goes before the caller's own is made.
  auto next = lock_now(map, "next");
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(lock_entry_live(entry_of(map, "kept")));
  EXPECT_TRUE(lock_entry_live(entry_of(map, "next")));
  EXPECT_FALSE(map.contains("dead-0"));
}

// Lockers and cancelled waiters race over a few keys. Nobody may ever share
// a key's lock, and once all is over every entry is dead.
TEST(KeyedWeakMutex, RaceOfLockUnlockAndCancelKeepsExclusionAndMap) {
  constexpr int kKeys = 3;
  constexpr int kLockers = 8;
  constexpr int kRounds = 200;
  Map map;
  std::atomic<int> inside[kKeys] = {};
  std::atomic<int> overlaps{0};
  std::atomic<int> grants{0};

  auto locker = [&](int seed) -> Task<void> {
    for (int round = 0; round < kRounds; ++round) {
      const int key = (seed + round) % kKeys;
      std::string name = "key-" + std::to_string(key);
      auto g = co_await lock_weak_keyed_mutex(map, std::move(name));
      if (inside[key].fetch_add(1) != 0) overlaps.fetch_add(1);
      grants.fetch_add(1);
      co_await platform::yield_now();
      inside[key].fetch_sub(1);
    }
  };
  std::vector<JoinHandle<void>> lockers;
  for (int i = 0; i < kLockers; ++i) {
    auto body = [&locker, i]() -> Task<void> { co_await locker(i); };
    lockers.push_back(spawn(std::move(body)));
  }
  // Waiters cancelled at arbitrary points: queued, granted or not yet started.
  std::vector<JoinHandle<void>> doomed;
  for (int i = 0; i < 300; ++i) {
    doomed.push_back(spawn([&map, i]() -> Task<void> {
      std::string name = "key-" + std::to_string(i % kKeys);
      auto g = co_await lock_weak_keyed_mutex(map, std::move(name));
      co_await platform::yield_now();
    }));
    if (i % 3 != 0) doomed.back().cancel();
  }
  for (auto& h : lockers) ASSERT_TRUE(join_blocking(std::move(h)).has_value());
  for (auto& h : doomed) (void)join_blocking(std::move(h));

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(grants.load(), kLockers * kRounds);
  EXPECT_LE(map.size(), static_cast<std::size_t>(kKeys));
  map.for_each([](const std::string& key, const std::weak_ptr<KeyedMutex>& w) {
    EXPECT_FALSE(lock_entry_live(w)) << key;
  });
  // Every key still locks afterwards.
  for (int k = 0; k < kKeys; ++k) EXPECT_TRUE(lock_now(map, "key-" + std::to_string(k)).owns_lock());
}

// Read-write form: readers of a key share it while no writer holds or waits
// for it; a writer excludes everyone; a reader asking after a queued writer
// comes after that writer (so a read is ordered after every change asked
// for before it); other keys are free throughout; the entry dies with its
// last holder.
TEST(KeyedWeakRwLock, ReadersShareWritersExcludeAndAReaderQueuesBehindAWaitingWriter) {
  WeakRwLockMap<std::string> map;
  auto take = [&map](std::string key, bool exclusive) {
    return spawn([&map, key, exclusive]() -> Task<KeyedRwGuard> {
      std::string k = key;
      if (exclusive) co_return co_await lock_keyed_exclusive(map, std::move(k));
      co_return co_await lock_keyed_shared(map, std::move(k));
    });
  };
  auto first_reader = join_blocking(take("k", false));
  ASSERT_TRUE(first_reader && *first_reader);
  auto second_reader = join_blocking(take("k", false));
  ASSERT_TRUE(second_reader && *second_reader) << "two readers share the key";

  auto queued = [&map](std::size_t n) {
    return eventually([&] {
      auto lock = map.read("k", [](const std::weak_ptr<KeyedRwLock>* w) { return w ? w->lock() : nullptr; });
      return lock && lock->waiting() == n;
    });
  };
  JoinHandle<KeyedRwGuard> writer = take("k", true);
  ASSERT_TRUE(queued(1));
  JoinHandle<KeyedRwGuard> late_reader = take("k", false);
  auto other_key = join_blocking(take("other", true));
  ASSERT_TRUE(other_key && *other_key) << "another key is not held up";
  ASSERT_TRUE(queued(2));
  EXPECT_FALSE(writer.is_finished());
  EXPECT_FALSE(late_reader.is_finished()) << "a reader passed a writer waiting before it";

  first_reader->unlock();
  second_reader->unlock();
  auto written = join_blocking(std::move(writer));
  ASSERT_TRUE(written && written->exclusive());
  EXPECT_FALSE(late_reader.is_finished()) << "a reader entered beside the writer";
  written->unlock();
  auto read = join_blocking(std::move(late_reader));
  ASSERT_TRUE(read && *read && !read->exclusive());
  read->unlock();
  other_key->unlock();
  EXPECT_TRUE(map.read("k", [](const std::weak_ptr<KeyedRwLock>* w) { return w != nullptr && w->expired(); }));
}

}  // namespace
}  // namespace nolu::platform

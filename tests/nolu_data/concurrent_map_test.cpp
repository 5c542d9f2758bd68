/*
 * Checks a sharded map and a set built for use by several threads. Single-threaded tests establish
 * what one slot callback, an insert, a removal and a sweep report, and that the size follows. A
 * further test lets four threads write at once and counts what is left after they join.
 */
#include "nolu/platform/concurrent_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nolu::platform {
namespace {

TEST(ConcurrentMap, EntryFillsReplacesAndEmptiesOneSlot) {
  ConcurrentMap<std::string, int> map;
  // A vacant slot shows the caller's key; filling it moves the key in.
  map.update("k", [](auto& e) {
    EXPECT_FALSE(e.occupied());
    EXPECT_EQ(e.key(), "k");
    e.set(1);
  });
  EXPECT_EQ(map.size(), 1u);
  // An occupied slot keeps its key and entry count when its value changes.
  map.update("k", [](auto& e) {
    ASSERT_TRUE(e.occupied());
    EXPECT_EQ(e.value(), 1);
    e.set(2);
  });
  EXPECT_EQ(map.get("k"), 2);
  EXPECT_EQ(map.size(), 1u);
  // The callback's result is handed back through update, so the removed value reaches the caller.
  const auto removed = map.update("k", [](auto& e) { return e.remove(); });
  EXPECT_EQ(removed, 2);
  EXPECT_FALSE(map.contains("k"));
  EXPECT_EQ(map.size(), 0u);
  // Leaving a vacant slot alone inserts nothing.
  map.update("other", [](auto&) {});
  EXPECT_TRUE(map.empty());
}

TEST(ConcurrentMap, InsertKeepsExistingValueAndRetainCountsRemovals) {
  ConcurrentMap<int, int> map;
  EXPECT_TRUE(map.insert(1, 10));
  EXPECT_FALSE(map.insert(1, 11));
  EXPECT_EQ(map.get(1), 10);
  for (int i = 2; i <= 100; ++i) map.insert_or_assign(i, i);
  // True keeps an entry. Keys 1 to 100 are present, so the 50 odd ones are removed and counted,
  // and the 50 even ones stay.
  EXPECT_EQ(map.retain([](int k, int&) { return k % 2 == 0; }), 50u);
  EXPECT_EQ(map.size(), 50u);
  std::size_t seen = 0;
  map.for_each([&](int k, int) {
    EXPECT_EQ(k % 2, 0);
    ++seen;
  });
  EXPECT_EQ(seen, 50u);
}

TEST(ConcurrentMap, ParallelWritersOfDistinctKeysAllLand) {
  ConcurrentMap<int, int> map(4);  // few shards: writers collide on them
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&map, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t owns keys t * 2000 to t * 2000 + 1999. The ranges do not overlap, so the final
        // contents do not depend on how the threads interleave.
        const int key = t * kPerThread + i;
        map.insert(key, key);
        // Every second key is taken out again right after its insert, leaving 1000 for each thread
        // and 4000 in all.
        if (i % 2 == 1) (void)map.remove(key);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(map.contains(t * kPerThread));
    EXPECT_FALSE(map.contains(t * kPerThread + 1));
  }
}

TEST(ConcurrentSet, InsertAndRemoveReportChanges) {
  ConcurrentSet<std::string> set;
  EXPECT_TRUE(set.insert("a"));
  EXPECT_FALSE(set.insert("a"));
  EXPECT_TRUE(set.contains("a"));
  EXPECT_TRUE(set.remove("a"));
  EXPECT_FALSE(set.remove("a"));
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace nolu::platform

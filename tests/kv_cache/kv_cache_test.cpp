/*
 * Drives a time-limited in-memory cache with a manual clock, so that expiry is reached by
 * advancing time and not by sleeping. Each test builds a cache over the fixture's clock, fills it
 * by insert or through an asynchronous loader, moves the clock and checks what later reads and
 * sizes report. Loader tests run coroutines to completion from the blocking test thread, and one
 * of them spawns two at once so that their misses overlap.
 */
#include "kv_cache/kv_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/sync.hpp"

namespace nolu::core {
namespace {

using namespace std::chrono_literals;
using platform::Task;
using platform::testing::eventually;
using platform::testing::join_blocking;
using platform::testing::run;

constexpr TtlInvalidationPolicy kFiveMinutes{300s};

using Memo = KvMemCache<std::string, int>;
using Loaded = Result<int, std::string>;

// The standard library has no std::hash for std::pair, so the cache is given one. Scaling the
// first half by 31 makes order count: ("a", "b") and ("b", "a") normally hash apart, which a plain
// sum would not give.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    return std::hash<std::string>{}(p.first) * 31 + std::hash<std::string>{}(p.second);
  }
};
using PairMemo = KvMemCache<std::pair<std::string, std::string>, std::monostate, PairHash>;

class KvMemCacheTest : public ::testing::Test {
 protected:
  // Test and cache hold the same clock object, so an advance here is time passing for the cache.
  // The framework builds a new fixture for each test, so no time carries over between tests.
  std::shared_ptr<ManualKvClock> clock_ = std::make_shared<ManualKvClock>();
};

TEST_F(KvMemCacheTest, EntryIsFreshUpToItsLifetimeAndRemovedWhenReadStale) {
  Memo memo(kFiveMinutes, std::nullopt, clock_);
  memo.insert("acme", 1);
  clock_->advance(299'900ms);
  EXPECT_EQ(memo.get("acme"), 1);
  clock_->advance(100ms);  // exactly 300 s
  EXPECT_EQ(memo.get("acme"), std::nullopt);
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_EQ(memo.get("other"), std::nullopt);
}

TEST_F(KvMemCacheTest, InsertReplacesAndRestampsTheEntry) {
  Memo memo(kFiveMinutes, std::nullopt, clock_);
  memo.insert("acme", 1);
  clock_->advance(200s);
  memo.insert("acme", 2);
  // Now 400 s after the first insert but 200 s after the second: the value is still served because
  // replacing it also renewed its time stamp.
  clock_->advance(200s);
  EXPECT_EQ(memo.get("acme"), 2);
  EXPECT_EQ(memo.size(), 1u);
}

TEST_F(KvMemCacheTest, UpsertRunsTheLoaderOnlyWithoutAFreshEntry) {
  Memo memo(kFiveMinutes, std::nullopt, clock_);
  std::atomic<int> loads{0};
  auto upsert = [&](int value) {
    // The closure is a temporary that lives to the end of this full expression, and run finishes
    // the task within it, so the captures the coroutine reads stay valid throughout.
    return *run([&, value]() -> Task<Loaded> {
      auto loader = [&loads, value]() -> Task<Loaded> {
        ++loads;
        co_return value;
      };
      co_return co_await memo.get_or_upsert("acme", std::move(loader));
    }());
  };

  EXPECT_EQ(upsert(1), Loaded(1));
  EXPECT_EQ(upsert(2), Loaded(1));  // fresh: the loader is not called
  EXPECT_EQ(loads.load(), 1);

  // Exactly one lifetime after the first load, so the entry is stale and the third call has to
  // load again.
  clock_->advance(300s);
  EXPECT_EQ(upsert(3), Loaded(3));
  EXPECT_EQ(loads.load(), 2);
  clock_->advance(299s);  // stamped when the second load arrived
  EXPECT_EQ(memo.get("acme"), 3);
}

TEST_F(KvMemCacheTest, FailedLoadStoresNothingAndTheStaleEntryStaysGone) {
  Memo memo(kFiveMinutes, std::nullopt, clock_);
  memo.insert("acme", 1);
  clock_->advance(301s);
  auto failed = *run([&]() -> Task<Loaded> {
    auto loader = []() -> Task<Loaded> { co_return make_unexpected(std::string("listing failed")); };
    co_return co_await memo.get_or_upsert("acme", std::move(loader));
  }());
  EXPECT_EQ(failed, Loaded(make_unexpected(std::string("listing failed"))));
  EXPECT_EQ(memo.size(), 0u);
}

TEST_F(KvMemCacheTest, ConcurrentMissesBothLoadAndOneResultStays) {
  Memo memo(kFiveMinutes, std::nullopt, clock_);
  platform::Notify release;
  std::atomic<int> loading{0};
  auto start = [&](int value) {
    return platform::spawn([&, value]() -> Task<Loaded> {
      auto loader = [&, value]() -> Task<Loaded> {
        // The waiter is taken before the count rises. Once the test sees 2, both loaders hold one,
        // so notify_all cannot slip in ahead of a loader that has yet to start listening.
        auto waiter = release.waiter();
        ++loading;
        co_await std::move(waiter).wait();
        co_return value;
      };
      co_return co_await memo.get_or_upsert("acme", std::move(loader));
    });
  };
  auto a = start(1);
  auto b = start(2);
  ASSERT_TRUE(eventually([&] { return loading.load() == 2; }));  // no lock held across a loader
  release.notify_all();
  // Each caller gets the value of its own loader, whichever of the two ends up in the cache.
  EXPECT_EQ(*join_blocking(std::move(a)), Loaded(1));
  EXPECT_EQ(*join_blocking(std::move(b)), Loaded(2));
  const auto kept = memo.get("acme");
  ASSERT_TRUE(kept);
  // The scheduler decides which result stays, so either value is right.
  EXPECT_TRUE(*kept == 1 || *kept == 2);
}

TEST_F(KvMemCacheTest, RetainKeepsFreshEntriesThePredicateAccepts) {
  PairMemo memo(kFiveMinutes, std::nullopt, clock_);
  memo.insert({"p", "old"}, {});
  clock_->advance(200s);
  for (const char* repo : {"a", "b", "c"}) memo.insert({"o", repo}, {});
  memo.insert({"p", "a"}, {});
  clock_->advance(100s);  // ("p", "old") is now stale

  const std::vector<std::string> listed = {"a", "b"};
  // True means keep. Of the "o" keys, "a" and "b" are listed and dropped, while "c" is kept; the
  // "p" keys are accepted.
  const std::size_t removed = memo.retain([&](const std::pair<std::string, std::string>& key, const std::monostate&) {
    return key.first != "o" || std::find(listed.begin(), listed.end(), key.second) == listed.end();
  });
  // The five entries lose ("o", "a") and ("o", "b") to the predicate and ("p", "old") to its age
  // of 300 s, although the predicate accepts that key.
  EXPECT_EQ(removed, 3u);
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_TRUE(memo.get({"o", "c"}));
  EXPECT_TRUE(memo.get({"p", "a"}));
}

TEST_F(KvMemCacheTest, CapacityDropsStaleEntriesThenTheOldest) {
  Memo memo(kFiveMinutes, 3, clock_);
  memo.insert("a", 1);
  clock_->advance(100s);
  memo.insert("b", 2);
  memo.insert("c", 3);
  clock_->advance(250s);  // "a" is stale, "b" and "c" fresh
  // Ages are now 350 s for "a" and 250 s for "b" and "c", so removing the stale entry is enough to
  // make room and no fresh one has to go.
  memo.insert("d", 4);
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_FALSE(memo.get("a"));

  clock_->advance(1s);
  // Also restamps "c" at 351 s. That leaves "b", stamped at 100 s, as the oldest, ahead of "d" at
  // 350 s.
  memo.insert("c", 30);  // a key already present takes no one's room
  EXPECT_EQ(memo.size(), 3u);
  memo.insert("e", 5);  // full of fresh entries: "b", the oldest, goes
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_FALSE(memo.get("b"));
  EXPECT_EQ(memo.get("c"), 30);
  EXPECT_EQ(memo.get("d"), 4);
  EXPECT_EQ(memo.get("e"), 5);
}

}  // namespace
}  // namespace nolu::core

/*
 * Checks the memory tier's weight accounting, eviction and versioned inserts, first with small
 * hand-computed cases, then with random sequences and concurrent threads. The fixed cases pick
 * weights that fill the tier exactly, so usage and entry count are known to the unit. The random
 * test leaves the judging to MemoryTierModel, which verifies the tier after every step. The
 * threaded test can only check the end state, once all threads have joined.
 */
#include "hybrid_cache/memory_tier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory_tier_model.hpp"

namespace nolu::hybrid_cache {
namespace {

using testing::MemoryTierModel;
using testing::Mix64;
using Tier = MemoryTier<std::uint64_t, std::shared_ptr<const std::string>, Mix64>;

std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(MemoryTier, OneCapacityForAllShards) {
  // A value as large as the whole tier is kept, however many shards there
  // are, and pushes out what was there.
  Tier tier(1000, 64);
  // Ten entries of 100 fill the tier exactly. Split evenly over 64 shards, the capacity would be
  // about 15 each and none of these would fit.
  for (std::uint64_t k = 0; k < 10; ++k) ASSERT_TRUE(tier.insert(k, text("small"), 100));
  EXPECT_EQ(tier.usage(), 1000u);
  EXPECT_EQ(tier.entries(), 10u);

  // The weight equals the capacity, which still fits, but only once all ten entries are gone.
  ASSERT_TRUE(tier.insert(99, text("big"), 1000));
  EXPECT_EQ(*tier.get(99).value(), "big");
  EXPECT_EQ(tier.usage(), 1000u);
  EXPECT_EQ(tier.entries(), 1u);
}

TEST(MemoryTier, ValueHeavierThanTheTierIsNotKeptAndDropsTheOldOne) {
  Tier tier(100);
  ASSERT_TRUE(tier.insert(1, text("old"), 10));
  // 101 exceeds 100, so the insert is refused. The old value must go too, or readers would keep
  // getting a value that has been superseded.
  EXPECT_FALSE(tier.insert(1, text("huge"), 101));
  EXPECT_FALSE(tier.get(1));
  EXPECT_EQ(tier.usage(), 0u);
  EXPECT_EQ(tier.entries(), 0u);
}

TEST(MemoryTier, CapacityZeroKeepsNothingNotEvenWeightlessValues) {
  Tier tier(0);
  EXPECT_FALSE(tier.insert(1, text(""), 0));
  EXPECT_FALSE(tier.get(1));

  Tier shrinking(10);
  // Usage is 0 with this entry present, so evicting only while usage exceeds capacity would never
  // remove it; resizing to 0 has to clear it regardless.
  ASSERT_TRUE(shrinking.insert(1, text(""), 0));
  shrinking.resize(0);
  EXPECT_FALSE(shrinking.get(1));
  EXPECT_EQ(shrinking.entries(), 0u);
}

TEST(MemoryTier, ReplacingAValueReweighsIt) {
  Tier tier(100);
  ASSERT_TRUE(tier.insert(1, text("a"), 30));
  // Usage must become 50, not 80: the old weight is given back.
  ASSERT_TRUE(tier.insert(1, text("b"), 50));
  EXPECT_EQ(*tier.get(1).value(), "b");
  EXPECT_EQ(tier.usage(), 50u);
  EXPECT_EQ(tier.entries(), 1u);
}

TEST(MemoryTier, ClockKeepsWhatWasReadSinceTheHandPassed) {
  Tier tier(3);
  for (std::uint64_t k : {1, 2, 3, 4}) tier.insert(k, text(std::to_string(k)), 1);
  // The first sweep cleared every bit and took the oldest entry.
  EXPECT_FALSE(tier.get(1));
  ASSERT_TRUE(tier.get(2));  // read: survives the next sweep
  // The tier holds 2, 3 and 4 and needs one slot. The hand passes over 2 because of the read above
  // and takes 3.
  tier.insert(5, text("5"), 1);
  EXPECT_TRUE(tier.get(2));
  EXPECT_FALSE(tier.get(3));
  EXPECT_TRUE(tier.get(4));
  EXPECT_TRUE(tier.get(5));
}

TEST(MemoryTier, ResizeEvictsToTheNewCapacityAndGrowsBack) {
  Tier tier(1000);
  for (std::uint64_t k = 0; k < 10; ++k) tier.insert(k, text("v"), 100);
  // Only two entries of 100 fit in 250, leaving a usage of 200.
  tier.resize(250);
  EXPECT_LE(tier.usage(), 250u);
  EXPECT_EQ(tier.entries(), 2u);
  tier.resize(1000);
  // Two survivors and eight new entries make 1000 again, so nothing needs evicting.
  for (std::uint64_t k = 10; k < 18; ++k) tier.insert(k, text("v"), 100);
  EXPECT_EQ(tier.usage(), 1000u);
}

TEST(MemoryTier, PromotionIsRefusedOnceTheShardChanged) {
  // A single shard makes keys 7 and 8 share one version.
  Tier tier(100, 1);
  auto before = tier.lookup(7);
  ASSERT_FALSE(before.value);
  tier.insert(8, text("other"), 1);  // any change of the shard
  EXPECT_FALSE(tier.insert_if_unchanged(7, text("stale"), 1, before.version));
  EXPECT_FALSE(tier.get(7));

  auto again = tier.lookup(7);
  // Models a removal that lands while a value is being fetched from disk; promoting that value
  // afterwards would bring the removed key back.
  tier.remove(7);  // a removal of an absent key still counts
  EXPECT_FALSE(tier.insert_if_unchanged(7, text("stale"), 1, again.version));

  auto fresh = tier.lookup(7);
  EXPECT_TRUE(tier.insert_if_unchanged(7, text("disk"), 1, fresh.version));
  EXPECT_EQ(*tier.get(7).value(), "disk");
  // Never over a present value.
  auto present = tier.lookup(7);
  // The version is current here, so the refusal comes from the key being present.
  EXPECT_FALSE(tier.insert_if_unchanged(7, text("older"), 1, present.version));
  EXPECT_EQ(*tier.get(7).value(), "disk");
}

TEST(MemoryTier, RandomSequencesKeepTheCacheGuarantees) {
  struct Case {
    std::uint64_t capacity;
    std::size_t shards;
    std::uint32_t seed;
  };
  // Weights run from 0 to 119, so capacity 50 meets many oversize inserts. A resize step uses the
  // same draw as the new capacity, so even the tier starting at 0 gets to hold entries.
  for (const Case& c : {Case{200, 1, 1}, Case{200, 8, 2}, Case{50, 64, 3}, Case{0, 4, 4}, Case{1000, 16, 5}}) {
    MemoryTierModel model(c.capacity, c.shards);
    std::mt19937 rng(c.seed);
    for (int i = 0; i < 4000; ++i) {
      const auto failure = model.step(static_cast<std::uint8_t>(rng()), rng(), rng() % 120);
      ASSERT_EQ(failure, "") << "capacity " << c.capacity << " shards " << c.shards << " step " << i;
    }
  }
}

TEST(MemoryTier, ConcurrentUseKeepsTheAccountingExact) {
  Tier tier(5000, 16);
  constexpr std::uint64_t kKeys = 256;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&tier, t] {
      std::mt19937 rng(static_cast<std::uint32_t>(t));
      for (int i = 0; i < 20000; ++i) {
        const std::uint64_t key = rng() % kKeys;
        switch (rng() % 4) {
          case 0:
          case 1:
            tier.insert(key, text("v"), rng() % 200);
            break;
          case 2:
            (void)tier.get(key);
            break;
          case 3:
            tier.remove(key);
            break;
        }
      }
    });
  }
  // Usage and entries are compared only after every writer has finished.
  for (auto& th : threads) th.join();
  EXPECT_LE(tier.usage(), tier.capacity());
  // Removing every key the threads could have used must bring both counters to exactly zero; a
  // weight lost or counted twice in a race would remain as a difference.
  for (std::uint64_t k = 0; k < kKeys; ++k) tier.remove(k);
  EXPECT_EQ(tier.usage(), 0u);
  EXPECT_EQ(tier.entries(), 0u);
}

}  // namespace
}  // namespace nolu::hybrid_cache

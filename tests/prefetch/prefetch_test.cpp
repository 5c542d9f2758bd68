// The prefetcher against the fake service: what a walk fetches, what stops
// it, and that nothing is fetched once the prefetcher is gone.
#include "prefetch/prefetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/sdk/call.hpp"
#include "store_fixture.hpp"

namespace nolu::core {
namespace {

using platform::testing::eventually;

class Prefetching : public test::StoreFakeTest {
 protected:
  void TearDown() override {
    prefetcher_.reset();
    StoreFakeTest::TearDown();
  }

  void start(PrefetchSettings settings = {}, std::optional<std::uint64_t> budget = std::nullopt) {
    prefetcher_ = Prefetcher::create(data_, settings, budget.value_or(data_->blob_budget()));
  }
  void walk(const vcs::TreeOid& tree) {
    prefetcher_->hint("acme", "widgets", tree);
    ASSERT_TRUE(eventually([&] { return prefetcher_->running_walks() == 0; }));
  }
  // The blobs the service was asked for, as hex ids.
  std::multiset<std::string> fetched() {
    std::multiset<std::string> out;
    for (const auto& call : calls("GetBlob")) out.insert(call["request"]["blob_oid"].get<std::string>());
    return out;
  }

  // A small tree: two levels below the root, one content in two places, an
  // empty file; plus the fixture's README.md and src/main.c.
  nlohmann::json seed_tree() {
    return seed_and_load({{"top.txt", "top\n"},
                          {"a/x.txt", "same\n"},
                          {"a/deep/y.txt", "deep\n"},
                          {"b/x.txt", "same\n"},
                          {"empty.txt", ""}});
  }

  std::shared_ptr<Prefetcher> prefetcher_;
};

TEST_F(Prefetching, AHintWalksTheWholeTreeTakingEachIdOnce) {
  const auto seeded = seed_tree();
  start();
  walk(root_tree(seeded));

  // Every non-empty blob once: top, same, deep, README.md, src/main.c.
  const auto blobs = fetched();
  EXPECT_EQ(blobs.size(), 5u);
  EXPECT_EQ(std::set<std::string>(blobs.begin(), blobs.end()).size(), 5u);
  EXPECT_EQ(blobs.count(seeded["blobs"]["a/x.txt"]), 1u);
  EXPECT_EQ(blobs.count(seeded["blobs"]["empty.txt"]), 0u);

  // All of it is served locally now.
  clear();
  for (const char* path : {"top.txt", "a/x.txt", "a/deep/y.txt"}) ASSERT_TRUE(read(blob(seeded, path)));
  const auto root = list(root_tree(seeded));
  ASSERT_TRUE(root);
  const auto a = list(subtree(*root, "a"));
  ASSERT_TRUE(a && list(subtree(*a, "deep")));
  EXPECT_EQ(count("GetBlob") + count("ListTree"), 0u);

  // The hinted tree and a tree the walk entered start nothing again.
  prefetcher_->hint("acme", "widgets", root_tree(seeded));
  prefetcher_->hint("acme", "widgets", subtree(*root, "a"));
  EXPECT_EQ(prefetcher_->running_walks(), 0u);
}

TEST_F(Prefetching, MaxDepthBoundsTheLevelsWalked) {
  struct Case {
    std::optional<std::uint64_t> max_depth;
    std::vector<std::string> paths;  // seeded files whose blobs are fetched
  };
  const std::vector<Case> cases = {
      {0, {"top.txt"}},
      {1, {"top.txt", "a/x.txt"}},
      {std::nullopt, {"top.txt", "a/x.txt", "a/deep/y.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_depth ? std::to_string(*c.max_depth) : "none");
    use_data(CacheConfig{});
    const auto seeded = seed_tree();
    start(PrefetchSettings{c.max_depth, 8, 0.8});
    walk(root_tree(seeded));
    const auto blobs = fetched();
    for (const char* path : {"top.txt", "a/x.txt", "a/deep/y.txt"}) {
      const bool expected = std::find(c.paths.begin(), c.paths.end(), path) != c.paths.end();
      EXPECT_EQ(blobs.count(seeded["blobs"][path]), expected ? 1u : 0u) << path;
    }
  }
}

TEST_F(Prefetching, AZeroBudgetListsNothingButRecordsTheTree) {
  const auto seeded = seed_tree();
  start({}, 0);
  walk(root_tree(seeded));
  walk(root_tree(seeded));
  EXPECT_EQ(count("ListTree") + count("GetBlob"), 0u);
}

TEST_F(Prefetching, FetchesInFlightAreBoundedByTheConcurrency) {
  const auto seeded = seed_and_load(
      {{"1.txt", "1\n"}, {"2.txt", "2\n"}, {"3.txt", "3\n"}, {"4.txt", "4\n"}, {"5.txt", "5\n"}});
  start(PrefetchSettings{std::nullopt, 2, 0.8});
  hold("GetBlob");
  prefetcher_->hint("acme", "widgets", root_tree(seeded));
  wait_held("GetBlob", 2);
  // Whatever else the walk started queues for a permit meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count("GetBlob"), 2u);
  release_held();
  ASSERT_TRUE(eventually([&] { return prefetcher_->running_walks() == 0; }));
  EXPECT_EQ(count("GetBlob"), 7u);  // the five files, README.md and src/main.c
}

TEST_F(Prefetching, DroppingThePrefetcherStopsItsWalks) {
  const auto seeded = seed_tree();
  start(PrefetchSettings{std::nullopt, 1, 0.8});
  hold("GetBlob");
  prefetcher_->hint("acme", "widgets", root_tree(seeded));
  wait_held("GetBlob");

  // The filesystem closes: the fetch in flight is cancelled while the
  // service still holds it, every walk lets go of the data layer, and the
  // queued fetches never start, also once the service answers again.
  prefetcher_.reset();
  ASSERT_TRUE(eventually([] { return sdk::active_call_count() == 0; })) << "the fetch in flight was not cancelled";
  ASSERT_TRUE(eventually([&] { return data_.use_count() == 1; })) << "a walk still holds the data layer";
  release_held();
  EXPECT_EQ(count("GetBlob"), 1u);
  EXPECT_EQ(count("ListTree"), 1u);
}

TEST_F(Prefetching, SubtreesAreEnteredOnlyBelowTheFillRatio) {
  // 1 MiB of memory: about 820 KiB for blobs, which the big blob fills
  // beyond the ratio of 0.5 (so no blob is fetched any more either).
  const std::string big(700 * 1024, 'b');
  struct Case {
    const char* name;
    bool fill_before_hint;
    bool enters_subtrees;
  };
  for (const Case& c : {Case{"full when hinted: the walk enters whatever the fill", true, true},
                        Case{"filled while walking: the walk stops entering", false, false}}) {
    SCOPED_TRACE(c.name);
    use_data(memory_of(1024 * 1024));
    // Deeper than the root listing's bundle of subtrees: entered, the last
    // levels are listed with calls of their own.
    const auto seeded = seed_and_load({{"big.bin", big}, {"top.txt", "top\n"}, {"sub/a/b/c/d/e/f/inner.txt", "inner\n"}});
    start(PrefetchSettings{std::nullopt, 8, 0.5});
    if (c.fill_before_hint) {
      ASSERT_TRUE(read(blob(seeded, "big.bin")));
    }
    hold("ListTree");
    prefetcher_->hint("acme", "widgets", root_tree(seeded));
    wait_held("ListTree");
    if (!c.fill_before_hint) {
      ASSERT_TRUE(read(blob(seeded, "big.bin")));
    }
    ASSERT_GE(prefetcher_->blob_cache_fill(), 0.5);
    clear();
    release_held();
    ASSERT_TRUE(eventually([&] { return prefetcher_->running_walks() == 0; }));

    // The root's listing came before the log was cleared.
    EXPECT_EQ(count("ListTree") > 0, c.enters_subtrees);
    EXPECT_EQ(count("GetBlob"), 0u);
  }
}

// A prefetch only fills room the cache has: the blobs under way count, so
// the walk starts no fetch that would take the memory tier to the ratio,
// and nothing read is evicted for a speculative blob.
TEST_F(Prefetching, BlobsAreFetchedOnlyIntoRoomTheCacheHas) {
  // 1 MiB of memory: about 820 KiB for blobs; at 0.8, room for about
  // 655 KiB: three of the six 200 KiB files, whatever their order.
  use_data(memory_of(1024 * 1024));
  nlohmann::json files = nlohmann::json::object();
  for (int i = 0; i < 6; ++i) files["d/" + std::to_string(i) + ".bin"] = std::string(200 * 1024, static_cast<char>('a' + i));
  const auto seeded = seed_and_load(files);
  start(PrefetchSettings{std::nullopt, 8, 0.8});
  const auto root = list(root_tree(seeded));
  ASSERT_TRUE(root);
  clear();
  // Every fetch is held: they are all in flight at once.
  hold("GetBlob");
  prefetcher_->hint("acme", "widgets", subtree(*root, "d"));
  wait_held("GetBlob", 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count("GetBlob"), 3u);
  release_held();
  ASSERT_TRUE(eventually([&] { return prefetcher_->running_walks() == 0; }));
  EXPECT_EQ(count("GetBlob"), 3u);
  EXPECT_LT(prefetcher_->blob_cache_fill(), 0.8);
}

TEST(PrefetchSettingsTest, ComeFromTheConfigurationAndAreSanitised) {
  NoluConfig config;
  config.prefetch_depth = 3;
  config.prefetch_concurrency = 0;
  config.prefetch_fill_ratio = 1.5;
  const PrefetchSettings settings = PrefetchSettings::from(config);
  EXPECT_EQ(settings.max_depth, std::optional<std::uint64_t>(3));
  auto data = platform::block_on(NoluData::create(NoluConfig{}));
  ASSERT_TRUE(data);
  auto prefetcher = Prefetcher::create(*data, settings, 0);
  EXPECT_EQ(prefetcher->settings().concurrency, 1u);
  EXPECT_EQ(prefetcher->settings().fill_ratio, 1.0);
}

}  // namespace
}  // namespace nolu::core

// Blob reading against the fake service: ranges cut from the whole cached
// blob, failures, and the objects the caches decline (held briefly).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async_test_util.hpp"
#include "store_fixture.hpp"

namespace nolu::core {
namespace {

class BlobReading : public test::StoreFakeTest {};

TEST_F(BlobReading, RangesAreCutFromTheWholeBlobFetchedOnce) {
  const auto seeded = seed_and_load({{"digits", "0123456789"}, {"empty", ""}});
  const vcs::BlobOid digits = blob(seeded, "digits");
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {3, 4, "3456"},                                               // the first read misses
      {0, 0, "0123456789"},                                         // length 0: to the end
      {8, 100, "89"},                                               // clipped to the end
      {10, 1, ""},                                                  // offset at the end
      {20, 0, ""},                                                  // offset past the end
      {1, std::numeric_limits<std::uint64_t>::max(), "123456789"},  // offset + length overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    auto bytes = read(digits, c.offset, c.length);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_EQ(test::text(*bytes), c.expected);
  }
  auto log = calls("GetBlob");
  ASSERT_EQ(log.size(), 1u);
  // The whole blob is asked for, whatever the first range was.
  const auto& request = log[0]["request"];
  EXPECT_EQ(request.value("range", nlohmann::json::object()).value("offset", 0), 0) << request.dump();
  EXPECT_EQ(request.value("range", nlohmann::json::object()).value("length", 0), 0) << request.dump();

  // An empty blob is fetched like any other, once.
  for (int i = 0; i < 2; ++i) {
    auto empty = read(blob(seeded, "empty"));
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(empty->empty());
  }
  EXPECT_EQ(count("GetBlob"), 2u);
  EXPECT_EQ(data_->cache_stats().blob_misses.load(), 2u);
  EXPECT_EQ(data_->cache_stats().blob_bytes_fetched.load(), 10u);
}

TEST_F(BlobReading, CachedBlobNeedsNoLoadedRepositoryUncachedOneDoes) {
  const auto seeded = seed_and_load({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}});
  ASSERT_TRUE(read(blob(seeded, "a.txt")));
  auto cached = read(blob(seeded, "a.txt"), 0, 0, "not-loaded");
  ASSERT_TRUE(cached) << cached.error().to_string();
  EXPECT_EQ(test::text(*cached), "alpha\n");

  auto uncached = read(blob(seeded, "b.txt"), 0, 0, "not-loaded");
  ASSERT_FALSE(uncached);
  EXPECT_TRUE(test::starts_with(uncached.error().to_string(), test::internal_prefix("repo state not initialized")));
  EXPECT_EQ(count("GetBlob"), 1u);
}

TEST_F(BlobReading, ServiceFailureNamesTheBlobAndCachesNothing) {
  const auto seeded = seed_and_load({{"a.txt", "alpha\n"}});
  const std::string hex = seeded["blobs"]["a.txt"];
  fault({{"method", "GetBlob"}, {"action", "fail"}, {"code", "NOT_FOUND"}, {"message", "no such blob"}});
  auto failed = read(blob(seeded, "a.txt"), 2, 2);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(test::starts_with(failed.error().to_string(), "get_blob on " + hex + " in acme/widgets: "))
      << failed.error().to_string();
  auto again = read(blob(seeded, "a.txt"), 2, 2);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(test::text(*again), "ph");
  EXPECT_EQ(count("GetBlob"), 2u);
}

// The size the listing gave is what a fetch may hold: a reply past it
// (without end here) or short of it (its eof early) fails the read after
// one call, caches nothing, and the read names the blob; the right size,
// or none, reads the blob.
TEST_F(BlobReading, TheSizeTheListingGaveBoundsTheFetch) {
  ASSERT_TRUE(fake_->control("/settings", {{"blob_chunk_size", 4}}));
  const auto seeded = seed_and_load({{"a.txt", "alpha\n"}});
  const vcs::BlobOid a = blob(seeded, "a.txt");
  const std::string named = "get_blob on " + seeded["blobs"]["a.txt"].get<std::string>() + " in acme/widgets: ";
  struct Case {
    const char* what;
    nlohmann::json rule;
    std::optional<std::uint64_t> size;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a reply without end", {{"action", "endless"}}, 6, named + "code: 'Internal error', message: \"blob stream sent more than requested\""},
      {"a reply short of the size", {{"action", "set_field"}, {"field", "eof"}, {"value", true}, {"at_message", 0}}, 6,
       named + "code: 'Internal error', message: \"blob stream ended short of the blob's size\""},
      {"a size the reply exceeds", nlohmann::json(), 5, named + "code: 'Internal error', message: \"blob stream sent more than requested\""},
      {"the size", nlohmann::json(), 6, "alpha\n"},
  };
  const auto arm = [&](const Case& c) {
    clear();
    if (!c.rule.is_null()) {
      nlohmann::json rule = c.rule;
      rule["method"] = "GetBlob";
      fault(rule);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    arm(c);
    auto bytes = run(data_->read_blob("acme", "widgets", a, 0, 0, c.size));
    EXPECT_EQ(bytes ? test::text(*bytes) : bytes.error().to_string(), c.outcome);
    EXPECT_EQ(count("GetBlob"), 1u);
    // The prefetcher's fetch is bounded by the listing's size the same
    // way (a failed fetch caches nothing, so it asks again).
    if (bytes) continue;
    arm(c);
    auto prefetched = run(data_->prefetch_blob("acme", "widgets", a, c.size));
    ASSERT_FALSE(prefetched);
    EXPECT_EQ(prefetched.error().to_string(), c.outcome);
    EXPECT_EQ(count("GetBlob"), 1u);
  }
}

TEST_F(BlobReading, ABlobTheCacheDeclinesServesARangedReadWithOneFetch) {
  // 64 KiB of memory (51 KiB for blobs) and no disk cannot keep a 200 KiB
  // blob; with the caches off nothing is kept at all.
  const std::string big(200 * 1024, 'x');
  struct Case {
    const char* name;
    CacheConfig cache;
  };
  for (const Case& c : {Case{"too large for memory", memory_of(64 * 1024)}, Case{"caches off", caches_off()}}) {
    SCOPED_TRACE(c.name);
    use_data(c.cache, std::chrono::milliseconds(500));
    const auto seeded = seed_and_load({{"big.bin", big}});
    const vcs::BlobOid id = blob(seeded, "big.bin");

    // A sequential read in 64 KiB ranges, as a file handle reads.
    std::string content;
    for (std::uint64_t offset = 0; offset < big.size(); offset += 64 * 1024) {
      auto range = read(id, offset, 64 * 1024);
      ASSERT_TRUE(range) << range.error().to_string();
      content += test::text(*range);
    }
    EXPECT_EQ(content, big);
    EXPECT_EQ(count("GetBlob"), 1u);

    // Idle past the hold's time, the blob is gone and fetched again.
    ASSERT_TRUE(platform::testing::eventually([&] { return NoluDataTestAccess::held_blobs(*data_) == 0; }));
    auto again = read(id, 5, 3);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(test::text(*again), "xxx");
    EXPECT_EQ(count("GetBlob"), 2u);
  }
}

TEST_F(BlobReading, ACacheLessReadOfManyObjectsKeepsOneTimerPerHold) {
  // Caches off, holds idle for ten minutes: nothing expires during the
  // reads.
  use_data(caches_off(), std::chrono::minutes(10));
  nlohmann::json files = nlohmann::json::object();
  constexpr int kFiles = 64;
  for (int i = 0; i < kFiles; ++i) files[fmt::format("d{:02}/f.txt", i)] = fmt::format("{}\n", i);
  const auto seeded = seed_and_load(files);
  auto root = list(root_tree(seeded));
  ASSERT_TRUE(root) << root.error().to_string();

  // A walk of every directory and file, each object fetched (nothing is
  // cached) and held in turn. The hold keeps the last four of each, and
  // however many it gave up, one sleeping task per hold follows them.
  const std::size_t tasks_before = platform::detail::live_task_count();
  for (int i = 0; i < kFiles; ++i) {
    auto dir = list(subtree(*root, fmt::format("d{:02}", i)));
    ASSERT_TRUE(dir) << dir.error().to_string();
    auto bytes = read(blob(seeded, fmt::format("d{:02}/f.txt", i)));
    ASSERT_TRUE(bytes) << bytes.error().to_string();
  }
  EXPECT_EQ(count("ListTree"), kFiles + 1u);  // the root's, then each directory's
  EXPECT_EQ(count("GetBlob"), kFiles + 0u);
  EXPECT_EQ(NoluDataTestAccess::held_trees(*data_), 4u);
  EXPECT_EQ(NoluDataTestAccess::held_blobs(*data_), 4u);
  EXPECT_LE(platform::detail::live_task_count(), tasks_before + 2);
}

TEST_F(BlobReading, HeldObjectsExpireEachAfterItsOwnIdleTime) {
  use_data(caches_off(), std::chrono::milliseconds(300));
  const auto seeded = seed_and_load({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}});
  const std::size_t tasks_before = platform::detail::live_task_count();
  ASSERT_TRUE(read(blob(seeded, "a.txt")));
  ASSERT_TRUE(read(blob(seeded, "b.txt")));

  // b kept in use (each read restarts its idle time) while a expires: the
  // timer goes on past a's deadline; once b is left alone it goes too, and
  // the timer with it.
  ASSERT_TRUE(platform::testing::eventually([&] {
    return read(blob(seeded, "b.txt")).has_value() && NoluDataTestAccess::held_blobs(*data_) == 1;
  }));
  ASSERT_TRUE(platform::testing::eventually([&] { return NoluDataTestAccess::held_blobs(*data_) == 0; }));
  EXPECT_TRUE(platform::testing::eventually([&] { return platform::detail::live_task_count() <= tasks_before; }));
}

TEST_F(BlobReading, ABlobTheCacheKeepsIsNotHeld) {
  const auto seeded = seed_and_load({{"a.txt", "alpha\n"}});
  ASSERT_TRUE(read(blob(seeded, "a.txt")));
  EXPECT_EQ(NoluDataTestAccess::held_blobs(*data_), 0u);
}

TEST_F(BlobReading, PrefetchFetchesOnlyWhatIsNotCached) {
  const auto seeded = seed_and_load({{"a.txt", "alpha\n"}});
  auto first = run(data_->prefetch_blob("acme", "widgets", blob(seeded, "a.txt")));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, std::optional<std::uint64_t>(6));
  auto second = run(data_->prefetch_blob("acme", "widgets", blob(seeded, "a.txt")));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, std::nullopt);
  auto bytes = read(blob(seeded, "a.txt"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(count("GetBlob"), 1u);
}

}  // namespace
}  // namespace nolu::core

/*
 * Checks how build_cache_bundle divides memory and disk between a tree cache and a blob cache, and
 * how a CacheRegistry shares the automatic memory budget among the bundles registered with it. The
 * bundle tests give a FakeSystem's probes to a registry and build through build_ok, except where
 * cancellation is tested. Building registers a bundle, while dropping it or releasing its memory
 * unregisters it, so scopes and declaration order are part of what is tested. The last tests cover
 * the conflict cache, which is sized from the same CacheConfig through CacheCapacities and takes
 * no registry.
 */
#include "nolu_data/cache/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/log.hpp"
#include "fake_system.hpp"
#include "lock_in_child.hpp"
#include "temp_dir.hpp"
#include "test_key.hpp"

namespace nolu::core {
namespace {

using platform::Task;
using platform::testing::join_blocking;
using platform::testing::run;
using testing::FakeSystem;
using testing::kGiB;
using testing::kMiB;

// Two results are nested here: the outer one says whether the task ran to its end, the inner one
// whether the bundle was built. Only the outer is unwrapped, so a DataError still reaches the
// caller.
Result<CacheBundle, DataError> build(const CacheConfig& config, CacheRegistry& registry) {
  // Config and registry go in as parameters, not captures, so the references are kept in the
  // coroutine frame and do not depend on the lifetime of the lambda object.
  auto built = run([](const CacheConfig& config, CacheRegistry& registry) -> Task<Result<CacheBundle, DataError>> {
    co_return co_await build_cache_bundle(config, registry);
  }(config, registry));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

CacheBundle build_ok(const CacheConfig& config, CacheRegistry& registry) {
  auto bundle = build(config, registry);
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // bundle that was built.
  EXPECT_TRUE(bundle.has_value()) << bundle.error().to_string();
  return std::move(*bundle);
}

// With the default disk argument the bundle gets no disk tier, so a test that passes memory alone
// needs no directory.
CacheConfig config(CacheMemory memory, DiskCacheConfig disk = {}, std::uint64_t block = 16 * kMiB) {
  CacheConfig c;
  c.memory = memory;
  c.disk = std::move(disk);
  c.block_size_bytes = block;
  return c;
}

TEST(CacheBundle, AutomaticMemoryIsSplitOneToFourAndFollowsOtherBundles) {
  FakeSystem sys;  // 16 GiB: a 512 MiB budget
  CacheRegistry registry(sys.probes());
  auto first = build_ok(config(CacheMemory::automatic()), registry);
  // 512 MiB is 536,870,912 bytes. A fifth, 107,374,182.4, is rounded down for the trees and the
  // blobs take the whole remainder, so the two shares still add up to the budget.
  EXPECT_EQ(first.tree_cache().memory_capacity(), 107'374'182u);
  EXPECT_EQ(first.blob_cache().memory_capacity(), 429'496'730u);
  {
    auto second = build_ok(config(CacheMemory::automatic()), registry);
    // Two automatic bundles halve the budget to 268,435,456 bytes each, which splits into
    // 53,687,091 and 214,748,365.
    EXPECT_EQ(second.tree_cache().memory_capacity(), 53'687'091u);
    EXPECT_EQ(second.blob_cache().memory_capacity(), 214'748'365u);
    // The first bundle shrinks without any call on it: registering the second resizes caches that
    // are already in use.
    EXPECT_EQ(first.tree_cache().memory_capacity(), 53'687'091u);
    EXPECT_EQ(first.blob_cache().memory_capacity(), 214'748'365u);
    EXPECT_EQ(registry.bundle_count(), 2u);
  }
  // Dropping the second unregisters it and the first grows back at once.
  EXPECT_EQ(registry.bundle_count(), 1u);
  EXPECT_EQ(first.tree_cache().memory_capacity(), 107'374'182u);
  EXPECT_EQ(first.blob_cache().memory_capacity(), 429'496'730u);
  EXPECT_EQ(first.disk_bytes(), 0u);
  // With no disk tier the blob budget is the blob memory share alone.
  EXPECT_EQ(first.blob_budget(), 429'496'730u);
}

// A closed filesystem's bundle: its share goes to the others at once and
// for good (no later rebalance hands it memory again), its memory tiers
// empty, its disk tier keeps working; releasing again, or dropping it,
// changes nothing more.
TEST(CacheBundle, ReleasedMemoryGoesToTheOthersAndTheDiskTierStays) {
  // Declared before the registry and the bundles so that it is destroyed after them, once their
  // disk tiers are closed.
  nolu::testing::TempDir dir;
  FakeSystem sys;  // 16 GiB: a 512 MiB budget
  CacheRegistry registry(sys.probes());
  // Held in an optional so that the bundle can be destroyed halfway through the test, with the
  // registry and the other bundle still alive.
  std::optional<CacheBundle> closed =
      build_ok(config(CacheMemory::automatic(), DiskCacheConfig::enabled(dir.path(), kGiB), 4096), registry);
  auto open = build_ok(config(CacheMemory::automatic()), registry);
  const ObjectKey cached(20, 1), later(20, 2);
  const auto bytes = platform::SharedBytes::adopt(std::vector<std::uint8_t>(1000, 7));
  closed->blob_cache().insert(cached, bytes);
  // The memory tier must hold something first, or the zero usage checked after the release would
  // prove nothing.
  ASSERT_GT(closed->blob_cache().memory_usage(), 0u);

  // Run after each step below, since the same state must hold every time: one registered bundle
  // with the full budget, and four zeros for the released one.
  auto memory_after_release = [&] {
    EXPECT_EQ(registry.bundle_count(), 1u);
    EXPECT_EQ(open.tree_cache().memory_capacity(), 107'374'182u);
    EXPECT_EQ(open.blob_cache().memory_capacity(), 429'496'730u);
    for (std::uint64_t memory : {closed->tree_cache().memory_capacity(), closed->blob_cache().memory_capacity(),
                                 closed->tree_cache().memory_usage(), closed->blob_cache().memory_usage()}) {
      EXPECT_EQ(memory, 0u);
    }
  };
  closed->release_memory();
  memory_after_release();
  closed->release_memory();
  { auto passing = build_ok(config(CacheMemory::automatic()), registry); }
  // The passing bundle joined and left, so shares were worked out again twice. The released bundle
  // must have gained nothing from either change.
  memory_after_release();

  // With memory capacity at zero the insert cannot stay in memory, so the hit expected below has
  // to come from disk.
  closed->blob_cache().insert(later, bytes);
  EXPECT_FALSE(closed->blob_cache().get_memory(later).has_value());
  // One key was stored before the release and one after it; both must be readable. The flush comes
  // first so that the lookup does not run ahead of pending disk writes.
  for (const ObjectKey& key : {cached, later}) {
    auto got = run([](const BlobCache& cache, const ObjectKey& key) -> Task<std::optional<platform::SharedBytes>> {
      co_await cache.flush();
      co_return co_await cache.get(key);
    }(closed->blob_cache(), key));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes);
  }
  closed.reset();
  // The release already took this bundle off the registry, so its destruction must not lower the
  // count a second time.
  EXPECT_EQ(registry.bundle_count(), 1u);
  EXPECT_EQ(open.blob_cache().memory_capacity(), 429'496'730u);
}

TEST(CacheBundle, FixedMemorySplitsWithIntegerDivision) {
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  struct Case {
    std::uint64_t m, tree, blob;
  };
  // The tree share is m / 5 rounded down and the blobs get m minus that: 9 gives 1 and 8, while 4
  // gives 0 and 4, leaving the tree cache with no memory at all.
  for (const Case& c : {Case{9, 1, 8}, Case{4, 0, 4}, Case{1000 * kMiB, 200 * kMiB, 800 * kMiB}}) {
    auto bundle = build_ok(config(CacheMemory::bytes(c.m)), registry);
    EXPECT_EQ(bundle.tree_cache().memory_capacity(), c.tree) << c.m;
    EXPECT_EQ(bundle.blob_cache().memory_capacity(), c.blob) << c.m;
  }
}

TEST(CacheBundle, ExplicitDiskIsSplitOneToFourUnderTheDirectory) {
  nolu::testing::TempDir dir;
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  const auto cfg = config(CacheMemory::bytes(1000 * kMiB), DiskCacheConfig::enabled(dir.path(), 10 * kGiB), 5000);
  auto bundle = build_ok(cfg, registry);
  EXPECT_EQ(bundle.tree_cache().disk_capacity(), 2 * kGiB);
  EXPECT_EQ(bundle.blob_cache().disk_capacity(), 8 * kGiB);
  EXPECT_EQ(bundle.blob_disk_bytes(), 8'589'934'592u);
  EXPECT_EQ(bundle.disk_bytes(), 10'737'418'240u);
  // The blob budget adds the blob shares of both tiers and leaves the tree shares out.
  EXPECT_EQ(bundle.blob_budget(), 800 * kMiB + 8 * kGiB);
  EXPECT_EQ(bundle.blob_cache().disk_block_size(), 8192u);  // 5000 rounded up
  for (const char* sub : {"trees", "blobs"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
    // The mask drops the file type bits, leaving the permissions: the owner has full access, group
    // and others none.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_EQ(CacheCapacities::from(cfg).dir, dir / "conflicts");
  // 512 MiB is a sixteenth of the 8 GiB blob share.
  EXPECT_EQ(CacheCapacities::from(cfg).disk_bytes, 536'870'912u);
}

TEST(CacheBundle, CachesOffStillBuildsBothCachesWithTheGrantedDisk) {
  nolu::testing::TempDir dir;
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  auto bundle = build_ok(config(CacheMemory::none(), DiskCacheConfig::enabled(dir.path(), kGiB), 1000), registry);
  EXPECT_EQ(bundle.tree_cache().memory_capacity(), 0u);
  EXPECT_EQ(bundle.blob_cache().memory_capacity(), 0u);
  EXPECT_TRUE(bundle.blob_cache().has_disk_tier());
  // The configured 1000 is rounded up to one 4096-byte block.
  EXPECT_EQ(bundle.blob_cache().disk_block_size(), 4096u);
  // A blob still round-trips through the disk tier.
  const ObjectKey key(20, 0xab);
  bundle.blob_cache().insert(key, platform::SharedBytes::adopt(std::vector<std::uint8_t>(1000, 7)));
  auto got = run([](const BlobCache& cache, const ObjectKey& key) -> Task<std::optional<platform::SharedBytes>> {
    co_await cache.flush();
    co_return co_await cache.get(key);
  }(bundle.blob_cache(), key));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, platform::SharedBytes::adopt(std::vector<std::uint8_t>(1000, 7)));
}

TEST(CacheBundle, AutomaticDiskGoesToTheFirstBundleOnTheVolume) {
  nolu::testing::TempDir dir;
  FakeSystem sys;
  // Both cache directories below lie under this path, so they count as being on the same volume.
  sys.mounts[dir.path()] = 42;
  sys.free[dir.path()] = 100 * kGiB;
  CacheRegistry registry(sys.probes());
  auto first = build_ok(config(CacheMemory::automatic(), DiskCacheConfig::automatic(dir / "a")), registry);
  // A tenth of the 100 GiB reported free, then split like an explicit size: 2 GiB for trees and 8
  // GiB for blobs.
  EXPECT_EQ(first.disk_bytes(), 10 * kGiB);
  EXPECT_EQ(first.tree_cache().disk_capacity(), 2 * kGiB);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "blobs"));
  auto second = build_ok(config(CacheMemory::automatic(), DiskCacheConfig::automatic(dir / "b")), registry);
  EXPECT_EQ(second.disk_bytes(), 0u);
  EXPECT_FALSE(second.blob_cache().has_disk_tier());
  // A bundle that is granted no disk must not leave an empty directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
}

TEST(CacheBundle, ADiskTierAnotherProcessHoldsCountsForNothing) {
  nolu::testing::TempDir dir;
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  const auto cfg = config(CacheMemory::bytes(1000), DiskCacheConfig::enabled(dir.path(), 10 * kGiB));
  { auto first = build_ok(cfg, registry); }
  // The first build created the blobs directory and was dropped again, so its own lock is gone
  // before the child takes one.
  nolu::testing::LockHeldByChild holder(dir / "blobs");
  auto bundle = build_ok(cfg, registry);
  EXPECT_TRUE(bundle.tree_cache().has_disk_tier());
  EXPECT_FALSE(bundle.blob_cache().has_disk_tier());
  EXPECT_EQ(bundle.blob_disk_bytes(), 0u);
  // Only the tree tier opened, so the 8 GiB meant for blobs is not counted. The blob budget falls
  // back to memory: 1000 less the 200 for trees.
  EXPECT_EQ(bundle.disk_bytes(), 2 * kGiB);
  EXPECT_EQ(bundle.blob_budget(), 800u);
}

TEST(CacheBundle, ADamagedDiskCacheIsStartedAfreshAndTheBundleBuilds) {
  nolu::testing::TempDir dir;
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  const auto cfg = config(CacheMemory::bytes(1000), DiskCacheConfig::enabled(dir.path(), 10 * kGiB));
  { auto first = build_ok(cfg, registry); }
  // Empties a file that the first build's disk tier left behind; that bundle is already closed, so
  // nothing rewrites it before the next build.
  std::ofstream(dir / "blobs" / "CURRENT", std::ios::trunc).flush();

  // Capturing starts after the first build, so the count below covers the rebuild alone. Only the
  // blob tier was damaged, hence a single warning.
  log::ScopedCapture capture;
  auto bundle = build_ok(cfg, registry);
  EXPECT_TRUE(bundle.tree_cache().has_disk_tier());
  EXPECT_TRUE(bundle.blob_cache().has_disk_tier());
  EXPECT_EQ(capture->find(log::Level::Warn, "nolufs_core::hybrid_cache", "disk cache unreadable — starting it afresh").size(),
            1u);
}

// A cache's disk never stops a start: directories that cannot be made
// leave both caches in memory, with a warning each.
TEST(CacheBundle, DirectoriesThatCannotBeMadeLeaveTheCachesInMemory) {
  nolu::testing::TempDir dir;
  // A regular file stands where the cache directory should be, so no subdirectory can be made
  // beneath it.
  std::ofstream(dir / "file") << "x";
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  log::ScopedCapture capture;
  auto bundle = build_ok(config(CacheMemory::automatic(), DiskCacheConfig::enabled(dir / "file", kGiB)), registry);
  EXPECT_FALSE(bundle.tree_cache().has_disk_tier());
  EXPECT_FALSE(bundle.blob_cache().has_disk_tier());
  EXPECT_EQ(bundle.disk_bytes(), 0u);
  EXPECT_EQ(capture
                ->find(log::Level::Warn, "nolufs_core::hybrid_cache",
                       "disk cache directory cannot be made — running without a disk tier")
                .size(),
            2u);
  EXPECT_EQ(registry.bundle_count(), 1u);
}

TEST(CacheBundle, AnAbandonedBuildLeavesNoRegistration) {
  nolu::testing::TempDir dir;
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  const auto cfg = config(CacheMemory::automatic(), DiskCacheConfig::enabled(dir.path(), kGiB));
  auto handle = platform::spawn([&cfg, &registry]() -> Task<Result<CacheBundle, DataError>> {
    co_return co_await build_cache_bundle(cfg, registry);
  });
  // Cancelled before the join. The lambda refers to cfg and registry, which stay alive because the
  // join waits for the task to end.
  handle.cancel();
  auto outcome = join_blocking(std::move(handle));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_EQ(registry.bundle_count(), 0u);
}

TEST(CacheBundle, BothCachesReportToTheSharedMetricsStore) {
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  auto bundle = build_ok(config(CacheMemory::bytes(2000)), registry);
  ASSERT_TRUE(bundle.metrics_store());
  const TreeList listing = TreeListing::make(std::vector<TreeEntry>(1));
  bundle.tree_cache().insert(ObjectKey(20, 1), listing);
  const std::vector<std::string_view> trees{"trees", "memory"}, blobs{"blobs", "memory"};
  // Labels are the cache name, then the tier. The 2000 bytes split into 400 and 1600.
  EXPECT_EQ(bundle.metrics_store()->gauge_value("hybrid_cache_capacity_bytes", trees), 400u);
  EXPECT_EQ(bundle.metrics_store()->gauge_value("hybrid_cache_capacity_bytes", blobs), 1600u);
  EXPECT_EQ(bundle.metrics_store()->gauge_value("hybrid_cache_usage_bytes", trees), TreeCacheTraits::weigh(listing));
}

using ConflictKey = testing::ThreeWordKey;
using Conflicts = ConflictCache<ConflictKey, testing::ThreeWordKeySerializer>;

// Unwraps both layers, the task outcome and the build result, where build removes only the first.
Conflicts build_conflicts(const CacheCapacities& capacities) {
  auto built = run([](const CacheCapacities& c) -> Task<Result<Conflicts, platform::Fault>> {
    co_return co_await build_conflict_cache<ConflictKey, testing::ThreeWordKeySerializer>(c);
  }(capacities));
  EXPECT_TRUE(built.has_value());
  EXPECT_TRUE(built->has_value()) << built->error().to_string();
  return std::move(**built);
}

// Flushes before looking up, so a miss means the entry is not served, not that its write was still
// pending.
std::optional<platform::SharedBytes> get(const Conflicts& cache, const ConflictKey& key) {
  auto got = run([](const Conflicts& cache, const ConflictKey& key) -> Task<std::optional<platform::SharedBytes>> {
    co_await cache.flush();
    co_return co_await cache.get(key);
  }(cache, key));
  EXPECT_TRUE(got.has_value());
  return *got;
}

TEST(ConflictCache, NeverServesWhatAnEarlierCacheStored) {
  nolu::testing::TempDir dir;
  const auto capacities =
      CacheCapacities::from(config(CacheMemory::automatic(), DiskCacheConfig::enabled(dir.path(), kGiB)));
  ASSERT_EQ(capacities.dir, dir / "conflicts");
  const ConflictKey key{5, 7, 2};
  const auto rendering = platform::SharedBytes::adopt(std::vector<std::uint8_t>(3000, 'x'));
  {
    Conflicts earlier = build_conflicts(capacities);
    EXPECT_EQ(earlier.name(), "conflicts");
    EXPECT_EQ(earlier.memory_capacity(), 16 * kMiB);
    earlier.insert(key, rendering);
    earlier.resize_memory(0);  // only the disk tier holds it now
    EXPECT_EQ(get(earlier, key), rendering);
    // A second cache on the same directory, while the first lives.
    Conflicts other = build_conflicts(capacities);
    // The key is on disk under the same directory, as the lookup just before showed, yet a cache
    // built later must miss it, even while the first is still open.
    EXPECT_EQ(get(other, key), std::nullopt);
  }
  Conflicts later = build_conflicts(capacities);
  EXPECT_EQ(get(later, key), std::nullopt);
  later.insert(key, rendering);
  later.remove(key);
  // The removal must hold for the disk tier too: the flush inside get would otherwise let the
  // earlier insert show up again.
  EXPECT_EQ(get(later, key), std::nullopt);
}

TEST(ConflictCache, WithoutADiskCacheItIsMemoryOnly) {
  const auto capacities = CacheCapacities::from(config(CacheMemory::bytes(1600)));
  Conflicts cache = build_conflicts(capacities);
  EXPECT_FALSE(cache.has_disk_tier());
  EXPECT_EQ(cache.memory_capacity(), 80u);  // (1600 - 320) / 16
}

}  // namespace
}  // namespace nolu::core

/*
 * Exercises the cache that puts a memory tier in front of an optional disk tier, through its
 * public coroutine interface. Each test describes a setup with config, opens it with build, then
 * inserts and reads back through get, which run drives to completion. Memory size and directory
 * are varied so that a hit can come from only one tier. A flush stands between an insert and any
 * check that depends on the disk.
 */
#include "hybrid_cache/hybrid_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "hybrid_cache/codecs.hpp"
#include "temp_dir.hpp"

namespace nolu::hybrid_cache {
namespace {

using platform::Task;
using platform::testing::run;

struct TestTraits : ByteVectorKeyCodec, BytesValueCodec {
  using Key = std::vector<std::uint8_t>;
  using Value = platform::SharedBytes;
};
using Cache = HybridCache<TestTraits>;
using Key = std::vector<std::uint8_t>;

const Key kKey{1, 2, 3};
platform::SharedBytes blob(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Wraps modulo 256, so byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
  return platform::SharedBytes::adopt(std::move(v));
}

HybridCacheConfig config(std::uint64_t memory, std::optional<std::filesystem::path> dir, bool wipe = false) {
  HybridCacheConfig c;
  c.name = "blobs";
  c.memory_bytes = memory;
  if (dir) c.disk = HybridCacheConfig::Disk{*dir, 1 << 26, 4096, wipe};
  return c;
}

Cache build(HybridCacheConfig c) {
  // The config is a coroutine parameter, not a capture: parameters live in the coroutine frame,
  // captures only in the lambda object.
  auto built = run([](HybridCacheConfig c) -> Task<Result<Cache, platform::Fault>> {
    co_return co_await build_hybrid_cache<TestTraits>(std::move(c));
  }(std::move(c)));
  EXPECT_TRUE(built.has_value());
  EXPECT_TRUE(built->has_value()) << built->error().to_string();
  // Two layers to unwrap: what run returns, then the Result of the build itself.
  return std::move(**built);
}

std::optional<platform::SharedBytes> get(const Cache& cache, const Key& key) {
  auto got = run([](const Cache& cache, const Key& key) -> Task<std::optional<platform::SharedBytes>> {
    co_return co_await cache.get(key);
  }(cache, key));
  EXPECT_TRUE(got.has_value());
  return *got;
}

void flush(const Cache& cache) {
  ASSERT_TRUE(run([](const Cache& cache) -> Task<void> { co_await cache.flush(); }(cache)).has_value());
}

TEST(HybridCache, DiskTierServesWhatMemoryCannotHold) {
  testing::TempDir dir;
  // With no memory capacity, a later hit can only come from disk.
  Cache cache = build(config(0, dir / "blobs"));
  EXPECT_TRUE(cache.has_disk_tier());
  EXPECT_EQ(cache.disk_capacity(), 1u << 26);
  cache.insert(kKey, blob(100'000));
  EXPECT_EQ(cache.get_memory(kKey), std::nullopt);
  flush(cache);
  EXPECT_EQ(get(cache, kKey), blob(100'000));
  EXPECT_EQ(get(cache, Key{9}), std::nullopt);
}

TEST(HybridCache, ReopenedDiskTierKeepsValuesUnlessWipedAtOpen) {
  struct Case {
    bool wipe;
    bool kept;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    testing::TempDir dir;
    {
      // The inner scope destroys this cache before the second opens the same directory, so the
      // wipe flag meets a closed store.
      Cache first = build(config(1 << 20, dir / "d"));
      first.insert(kKey, blob(5000));
      flush(first);
    }
    Cache second = build(config(1 << 20, dir / "d", c.wipe));
    EXPECT_EQ(get(second, kKey).has_value(), c.kept) << "wipe " << c.wipe;
  }
}

TEST(HybridCache, MemoryHitNeedsNoDiskTier) {
  Cache cache = build(config(1 << 20, std::nullopt));
  EXPECT_FALSE(cache.has_disk_tier());
  EXPECT_EQ(cache.disk_capacity(), 0u);
  cache.insert(kKey, blob(10));
  EXPECT_EQ(get(cache, kKey), blob(10));
  flush(cache);  // nothing queued: returns at once
  // Shrinking to zero evicts the entry, and without a disk tier nothing can bring it back.
  cache.resize_memory(0);
  EXPECT_EQ(cache.memory_capacity(), 0u);
  EXPECT_EQ(get(cache, kKey), std::nullopt);
}

TEST(HybridCache, ADirectoryThatCannotBeMadeLeavesTheCacheInMemory) {
  testing::TempDir dir;
  // A regular file stands where a parent directory is needed, so creating "file/blobs" must fail
  // whatever the permissions.
  std::ofstream(dir / "file") << "x";
  auto built = run([](HybridCacheConfig c) -> Task<Result<Cache, platform::Fault>> {
    co_return co_await build_hybrid_cache<TestTraits>(std::move(c));
  }(config(1024, dir / "file" / "blobs")));
  ASSERT_TRUE(built.has_value());
  // An unusable directory is no build error: the cache comes up with memory alone.
  ASSERT_TRUE(built->has_value()) << built->error().to_string();
  EXPECT_FALSE((*built)->has_disk_tier());
  (*built)->insert(kKey, blob(10));
  EXPECT_EQ(get(**built, kKey), blob(10));
}

}  // namespace
}  // namespace nolu::hybrid_cache

// Building a data layer: its caches come from the process-wide registry and
// leave it with the data layer, the global ignore rules come from the
// configuration, and a cache that cannot be built leaves nothing behind.
#include <gtest/gtest.h>

#include <fstream>

#include "data_fixture.hpp"
#include "nolu/platform/log.hpp"
#include "nolu_data/cache/registry.hpp"
#include "temp_dir.hpp"

namespace nolu::core {
namespace {

// Each test builds a data layer through build(), which blocks until creation has finished, and
// then looks at what the build left in the registry, on disk or in the log. The registry is shared
// by the whole process, so the tests compare its bundle count with one taken just before the build
// instead of expecting a fixed number.
constexpr std::uint64_t kMiB = 1024 * 1024;

Result<std::shared_ptr<NoluData>, DataError> build(const NoluConfig& config) {
  return platform::block_on(NoluData::create(config));
}

TEST(NoluDataConstruction, BlobBudgetIsTheBlobCachesMemoryPlusItsDiskShare) {
  testing::TempDir dir;
  NoluConfig config;
  config.cache.memory = CacheMemory::bytes(1000);
  config.cache.disk = DiskCacheConfig::enabled(dir.path(), 10 * kMiB);
  const std::size_t before = CacheRegistry::global().bundle_count();
  {
    // The handle lives in this inner block, so the registration can be seen while it exists and
    // again once it is gone.
    auto data = build(config);
    ASSERT_TRUE(data) << data.error().to_string();
    EXPECT_EQ(CacheRegistry::global().bundle_count(), before + 1);
    const CacheBundle& bundle = (*data)->cache_bundle();
    EXPECT_EQ(bundle.tree_cache().memory_capacity(), 200u);
    EXPECT_EQ(bundle.blob_cache().memory_capacity(), 800u);
    // Trees get a fifth and blobs the rest, in memory and on disk alike: 1000 bytes split into 200
    // and 800, and 10485760 disk bytes leave 8388608 for blobs, so the budget is 8389408.
    EXPECT_EQ((*data)->blob_budget(), 800u + (10 * kMiB - 10 * kMiB / 5));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "trees"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "blobs"));
  }
  // The last reference withdraws the registration.
  EXPECT_EQ(CacheRegistry::global().bundle_count(), before);
}

TEST(NoluDataConstruction, GlobalIgnoreRulesFollowTheConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    const char* rule_count;
    const char* enabled;
  };
  const Case cases[] = {
      {"default text", std::string(default_ignore_rules()), "38", "true"},
      {"no text", std::nullopt, "0", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture must be open before the build, because the matcher's message is logged during
    // creation.
    log::ScopedCapture capture;
    NoluConfig config;
    config.cache.memory = CacheMemory::none();
    config.ignore_rules = c.text;
    auto data = build(config);
    ASSERT_TRUE(data) << data.error().to_string();
    EXPECT_EQ((*data)->global_ignore() != nullptr, c.text.has_value());
    EXPECT_TRUE(capture->contains(log::Level::Info, kDataLogTarget, "compiled global noluignore matcher",
                                  {{"rule_count", c.rule_count}, {"enabled", c.enabled}}));
  }
}

TEST(NoluDataConstruction, ACacheDirectoryThatCannotBeMadeFailsAndLeavesNoRegistration) {
  testing::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  NoluConfig config;
  // The cache path is a regular file, so no directory can be made there or below it.
  config.cache.disk = DiskCacheConfig::enabled(dir / "file", 10 * kMiB);
  const std::size_t before = CacheRegistry::global().bundle_count();
  auto data = build(config);
  ASSERT_FALSE(data);
  EXPECT_TRUE(test::starts_with(data.error().to_string(), "system error: ")) << data.error().to_string();
  EXPECT_EQ(CacheRegistry::global().bundle_count(), before);
}

}  // namespace
}  // namespace nolu::core

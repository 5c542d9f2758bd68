#include "nolu_data/cache/cache_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_system.hpp"
#include "nolu_data/cache/probe.hpp"
#include "types/record.hpp"
#include "temp_dir.hpp"
#include "test_key.hpp"

namespace nolu::core {
namespace {

using testing::kGiB;
using testing::kMiB;

template <class Oid>
Oid filled(std::uint8_t b) {
  Oid id{};
  id.value.fill(b);
  return id;
}
const auto tree_id = filled<vcs::TreeOid>;
const auto blob_id = filled<vcs::BlobOid>;

TreeEntry entry(std::string name, StoredOid oid, INodeType type = INodeType::File) {
  TreeEntry e;
  e.name = std::move(name);
  e.entry_type = type;
  e.oid = std::move(oid);
  return e;
}

// The weight is the heap the listing holds (its accuracy against the
// allocator is measured in the listing's own tests).
TEST(TreeCacheTraits, WeighsTheHeapTheListingHolds) {
  auto two = TreeListing::make(std::vector<TreeEntry>{entry("a", StoredOid::tree(tree_id(1)), INodeType::Directory),
                                                      entry("bc", StoredOid::blob(blob_id(2)))});
  EXPECT_EQ(TreeCacheTraits::weigh(two), two->heap_bytes());

  auto conflict = TreeListing::make(
      std::vector<TreeEntry>{entry("f", StoredOid::conflicted({blob_id(1), blob_id(2)}, {blob_id(3)}))});
  auto blob = TreeListing::make(std::vector<TreeEntry>{entry("f", StoredOid::blob(blob_id(1)))});
  EXPECT_GT(TreeCacheTraits::weigh(conflict), TreeCacheTraits::weigh(blob));

  EXPECT_EQ(TreeCacheTraits::weigh(TreeListing::make({})), 0u);
  EXPECT_EQ(TreeCacheTraits::weigh(nullptr), 0u);
  EXPECT_EQ(BlobCacheTraits::weigh(platform::SharedBytes()), 0u);
  EXPECT_EQ(BlobCacheTraits::weigh(platform::SharedBytes::adopt(std::vector<std::uint8_t>(77))), 77u);
}

TEST(TreeCacheTraits, DiskFormIsTheRecordFormAndReadsBack) {
  const std::vector<TreeEntry> entries{entry("dir", StoredOid::tree(tree_id(1)), INodeType::Directory),
                                       entry("x", StoredOid::blob(blob_id(2)))};
  auto list = TreeListing::make(entries);
  auto encoded = TreeCacheTraits::encode_value(list);
  EXPECT_EQ(encoded.head, tree_entries_record(entries));
  EXPECT_TRUE(encoded.body.empty());
  auto decoded = TreeCacheTraits::decode_value(std::vector<std::uint8_t>(encoded.head));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(**decoded, *list);

  auto truncated = encoded.head;
  truncated.resize(truncated.size() - 3);
  auto bad = TreeCacheTraits::decode_value(std::move(truncated));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unexpected end of record");
}

TEST(ConflictCacheTraits, KeysAreHashedAndStoredInTheirSerialisedForm) {
  using Key = testing::ThreeWordKey;
  using Traits = ConflictCacheTraits<Key, testing::ThreeWordKeySerializer>;
  const Key key{5, 7, 2};
  const auto bytes = Traits::encode_key(key);
  EXPECT_EQ(bytes[0], 5);
  EXPECT_EQ(bytes[8], 7);
  EXPECT_EQ(bytes[16], 2);
  EXPECT_EQ(Traits::hash(key), hybrid_cache::xxhash64(bytes));
  EXPECT_NE(Traits::hash(key), Traits::hash(Key{5, 7, 3}));
}

TEST(CacheCapacities, SizesTheConflictCacheFromTheConfigurationAlone) {
  struct Case {
    const char* name;
    CacheConfig config;
    CacheCapacities expected;
  };
  auto cfg = [](CacheMemory memory, DiskCacheConfig disk, std::uint64_t block) {
    CacheConfig c;
    c.memory = memory;
    c.disk = std::move(disk);
    c.block_size_bytes = block;
    return c;
  };
  const Case cases[] = {
      {"defaults", CacheConfig{}, {std::nullopt, 0, 16 * kMiB, 16 * kMiB}},
      {"explicit 10 GiB disk", cfg(CacheMemory::automatic(), DiskCacheConfig::enabled("/c", 10 * kGiB), 1000),
       {"/c/conflicts", 536'870'912, 4096, 16 * kMiB}},
      {"automatic disk", cfg(CacheMemory::none(), DiskCacheConfig::automatic("/c"), 5000),
       {"/c/conflicts", 128 * kMiB, 5000, 16 * kMiB}},
      {"fixed memory", cfg(CacheMemory::bytes(1000 * kMiB), DiskCacheConfig::disabled(), 0),
       {std::nullopt, 0, 4096, (1000 * kMiB - 200 * kMiB) / 16}},
  };
  for (const Case& c : cases) EXPECT_EQ(CacheCapacities::from(c.config), c.expected) << c.name;
}

TEST(CacheProbes, AMissingDirectoryIsJudgedByItsNearestAncestor) {
  nolu::testing::TempDir dir;
  const auto missing = dir / "not" / "yet" / "there";
  EXPECT_EQ(cache::probe_mount_id(missing), cache::probe_mount_id(dir.path()));
  ASSERT_TRUE(cache::probe_mount_id(dir.path()).has_value());
  EXPECT_TRUE(cache::probe_disk_free(missing).has_value());
  // A relative path's last ancestor is the current directory.
  EXPECT_EQ(cache::probe_mount_id("no-such-relative-dir/cache"), cache::probe_mount_id("."));
}

}  // namespace
}  // namespace nolu::core

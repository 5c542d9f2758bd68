#include "nolu_data/cache/cache_types.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_system.hpp"
#include "hybrid_cache/engine.hpp"
#include "hybrid_cache/value_bytes.hpp"
#include "nolu_data/cache/probe.hpp"
#include "sanitizers.hpp"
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
// allocator is measured in the listing's own tests) and its entry's, which
// an empty listing weighs alone; a blob's, its bytes' and its entry's.
TEST(TreeCacheTraits, WeighsTheHeapTheListingHolds) {
  auto two = TreeListing::make(std::vector<TreeEntry>{entry("a", StoredOid::tree(tree_id(1)), INodeType::Directory),
                                                      entry("bc", StoredOid::blob(blob_id(2)))});
  const std::uint64_t entry_alone = TreeCacheTraits::weigh(TreeListing::make({}));
  EXPECT_GT(entry_alone, 0u);
  EXPECT_EQ(TreeCacheTraits::weigh(two), two->heap_bytes() + entry_alone);

  auto conflict = TreeListing::make(
      std::vector<TreeEntry>{entry("f", StoredOid::conflicted({blob_id(1), blob_id(2)}, {blob_id(3)}))});
  auto blob = TreeListing::make(std::vector<TreeEntry>{entry("f", StoredOid::blob(blob_id(1)))});
  EXPECT_GT(TreeCacheTraits::weigh(conflict), TreeCacheTraits::weigh(blob));

  EXPECT_EQ(TreeCacheTraits::weigh(nullptr), entry_alone);
  const std::uint64_t empty_blob = BlobCacheTraits::weigh(platform::SharedBytes());
  EXPECT_GT(empty_blob, 0u);
  EXPECT_EQ(BlobCacheTraits::weigh(platform::SharedBytes::adopt(std::vector<std::uint8_t>(77))),
            hybrid_cache::value_footprint(77) + empty_blob);
}

// The heap in use, every arena and mapped block counted.
std::int64_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// Fills a cache of ample capacity with `count` values made by `make`, keyed
// by 20-byte ids as the data layer keys them, prints what it charged and
// what the heap grew by, and exits 0 when the charge is within a tenth.
template <class Traits, class Make>
[[noreturn]] void charge_against_heap_and_exit(std::size_t count, Make make) {
  hybrid_cache::EngineOptions o;
  o.name = "cache";
  o.memory_bytes = std::uint64_t{1} << 40;
  const std::int64_t before = heap_in_use();
  auto engine = hybrid_cache::Engine<Traits>::create(std::move(o));
  for (std::size_t i = 0; i < count; ++i) {
    ObjectKey key(20);
    for (std::size_t b = 0; b < 8; ++b) key[b] = static_cast<std::uint8_t>(i >> (8 * b));
    engine->insert(std::move(key), make(i));
  }
  const double held = static_cast<double>(heap_in_use() - before);
  const double charged = static_cast<double>(engine->memory_usage());
  std::fprintf(stderr, "charged %.0f bytes for %.0f held\n", charged, held);
  std::_Exit(charged >= 0.9 * held && charged <= 1.1 * held ? 0 : 1);
}

// What a cache charges for its entries is what they take from the heap: the
// value, and the entry itself (its map node, its key's bytes, its bucket),
// which small listings and blobs make a large part of. Each case runs in a
// process of its own, whose heap no earlier test has shaped.
TEST(CacheTraits, ChargeWithinATenthOfTheHeapTheirEntriesTake) {
  if (nolu::testing::kAddressSanitizer) GTEST_SKIP() << "the allocator is AddressSanitizer's";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto listing_of = [](std::size_t n) {
    return [n](std::size_t i) {
      std::vector<TreeEntry> entries;
      for (std::size_t e = 0; e < n; ++e) {
        const auto id = blob_id(static_cast<std::uint8_t>(i + e));
        entries.push_back(entry("file-" + std::to_string(e) + ".txt", StoredOid::blob(id)));
      }
      return TreeListing::make(entries);
    };
  };
  const auto blob_of = [](std::size_t n) {
    return [n](std::size_t i) {
      return hybrid_cache::value_bytes(std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(i)));
    };
  };
  EXPECT_EXIT(charge_against_heap_and_exit<TreeCacheTraits>(20'000, listing_of(2)), ::testing::ExitedWithCode(0),
              "charged") << "20,000 listings of 2";
  EXPECT_EXIT(charge_against_heap_and_exit<TreeCacheTraits>(2'000, listing_of(40)), ::testing::ExitedWithCode(0),
              "charged") << "2,000 listings of 40";
  EXPECT_EXIT(charge_against_heap_and_exit<BlobCacheTraits>(20'000, blob_of(100)), ::testing::ExitedWithCode(0),
              "charged") << "20,000 blobs of 100 bytes";
  EXPECT_EXIT(charge_against_heap_and_exit<BlobCacheTraits>(2'000, blob_of(4000)), ::testing::ExitedWithCode(0),
              "charged") << "2,000 blobs of 4,000 bytes";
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

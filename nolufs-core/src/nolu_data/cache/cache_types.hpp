#pragma once
// What the data layer's caches hold, and the conflict cache's sizes.
//
//   tree cache      20 raw tree-id bytes -> shared compact listing
//                   (types/tree_listing.hpp); weight: the heap bytes the
//                   listing holds and its entry's; disk form: the cache
//                   record form (types/record.hpp)
//   blob cache      20 raw blob-id bytes -> shared blob bytes; weight: the
//                   memory the bytes hold (value_footprint) and their
//                   entry's
//   conflict cache  a key with a fixed-width serialised form -> shared
//                   rendered bytes; weight: length
//
// Keys are hashed with xxHash64 (seed 0) over their bytes; byte values are
// stored as a u64 LE length and the bytes (hybrid_cache/codecs.hpp).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "hybrid_cache/codecs.hpp"
#include "nolu/platform/bytes.hpp"
#include "nolu/platform/result.hpp"
#include "types/tree_listing.hpp"

namespace nolu::core {

// The raw bytes of a tree or blob id.
using ObjectKey = std::vector<std::uint8_t>;
using TreeList = std::shared_ptr<const TreeListing>;

struct TreeCacheTraits : hybrid_cache::ByteVectorKeyCodec {
  using Key = ObjectKey;
  using Value = TreeList;
  // What the listing holds on the heap (TreeListing::heap_bytes) and what
  // its entry in the memory tier takes, so the memory budget bounds real
  // memory; an empty (or null) list weighs its entry alone.
  [[nodiscard]] static std::uint64_t weigh(const TreeList& entries) noexcept;
  [[nodiscard]] static hybrid_cache::EncodedValue encode_value(const TreeList& entries);
  [[nodiscard]] static Result<TreeList, std::string> decode_value(std::vector<std::uint8_t>&& raw);
};

struct BlobCacheTraits : hybrid_cache::ByteVectorKeyCodec, hybrid_cache::BytesValueCodec {
  using Key = ObjectKey;
  using Value = platform::SharedBytes;
  // The memory the bytes hold (hybrid_cache::value_footprint) and what
  // their entry in the memory tier takes.
  [[nodiscard]] static std::uint64_t weigh(const platform::SharedBytes& value) noexcept;
};

// Key types are turned into bytes by a serializer with
//   static auto serialize(const K&)   -> a contiguous byte container
// (a std::array<std::uint8_t, N> for fixed-width keys).
template <class K, class KeySerializer>
struct ConflictCacheTraits : hybrid_cache::BytesValueCodec {
  using Key = K;
  using Value = platform::SharedBytes;
  [[nodiscard]] static std::uint64_t hash(const K& key) noexcept {
    const auto bytes = KeySerializer::serialize(key);
    return hybrid_cache::xxhash64(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  }
  [[nodiscard]] static auto encode_key(const K& key) { return KeySerializer::serialize(key); }
};

// The conflict cache's sizes, from the cache configuration alone (the
// registry is not asked):
//   dir          none with the disk cache disabled, else {path}/conflicts
//   disk bytes   disabled 0; automatic 128 MiB; enabled with X bytes
//                (X - X/5) / 16
//   memory       a fixed n bytes: (n - n/5) / 16; automatic or off: 16 MiB
//   block size   max(configured, 4096)
struct CacheCapacities {
  std::optional<std::filesystem::path> dir;
  std::uint64_t disk_bytes = 0;
  std::uint64_t block_size_bytes = CacheConfig::kMinBlockSize;
  std::uint64_t memory_bytes = 0;

  [[nodiscard]] static CacheCapacities from(const CacheConfig& config);

  friend bool operator==(const CacheCapacities&, const CacheCapacities&) = default;
};

}  // namespace nolu::core

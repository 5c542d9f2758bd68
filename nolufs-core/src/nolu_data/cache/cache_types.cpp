#include "nolu_data/cache/cache_types.hpp"

#include "hybrid_cache/value_bytes.hpp"
#include "types/record.hpp"

namespace nolu::core {

namespace {
constexpr std::uint64_t kCacheTypesMiB = 1024 * 1024;

// What an entry of a memory tier keyed by a 20-byte id takes beside its
// value, as glibc allocates it on a 64-bit system: the hash map's node (its
// link, the key's vector, the tier's record holding the value's handle,
// the cached hash), the key's 20 bytes and about two bucket pointers. A
// listing of two names holds 256 bytes itself: a budget that left the
// entries out let a tree cache of such listings hold 1.6 times its share.
// The caches' tests hold the charge to the allocator.
constexpr std::uint64_t kTreeEntryBytes = 160;
constexpr std::uint64_t kBlobEntryBytes = 176;  // a byte handle is 16 bytes larger than a listing's
}  // namespace

std::uint64_t TreeCacheTraits::weigh(const TreeList& entries) noexcept {
  if (!entries || entries->empty()) return kTreeEntryBytes;
  return entries->heap_bytes() + kTreeEntryBytes;
}

std::uint64_t BlobCacheTraits::weigh(const platform::SharedBytes& value) noexcept {
  return hybrid_cache::value_footprint(value.size()) + kBlobEntryBytes;
}

hybrid_cache::EncodedValue TreeCacheTraits::encode_value(const TreeList& entries) {
  static const TreeListing kNone;
  return hybrid_cache::EncodedValue{tree_listing_record(entries ? *entries : kNone), {}};
}

Result<TreeList, std::string> TreeCacheTraits::decode_value(std::vector<std::uint8_t>&& raw) {
  auto entries = read_tree_entries_record(raw);
  if (!entries) return make_unexpected(entries.error().to_string());
  return TreeListing::make(*entries);
}

CacheCapacities CacheCapacities::from(const CacheConfig& config) {
  CacheCapacities out;
  switch (config.disk.mode) {
    case DiskCacheConfig::Mode::Disabled:
      break;
    case DiskCacheConfig::Mode::Auto:
      out.dir = config.disk.path / "conflicts";
      out.disk_bytes = 128 * kCacheTypesMiB;
      break;
    case DiskCacheConfig::Mode::Enabled: {
      const std::uint64_t x = config.disk.max_size_bytes;
      out.dir = config.disk.path / "conflicts";
      out.disk_bytes = (x - x / 5) / 16;
      break;
    }
  }
  if (config.memory.kind() == CacheMemory::Kind::Bytes) {
    const std::uint64_t n = config.memory.byte_count();
    out.memory_bytes = (n - n / 5) / 16;
  } else {
    out.memory_bytes = 16 * kCacheTypesMiB;
  }
  out.block_size_bytes = config.effective_block_size();
  return out;
}

}  // namespace nolu::core

#include "nolu_data/cache/cache_types.hpp"

#include "types/record.hpp"

namespace nolu::core {

namespace {
constexpr std::uint64_t kCacheTypesMiB = 1024 * 1024;
}  // namespace

std::uint64_t TreeCacheTraits::weigh(const TreeList& entries) noexcept {
  if (!entries || entries->empty()) return 0;
  return entries->heap_bytes();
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

#include "write_wal/wal_heap.hpp"

#include "config/config.hpp"
#include "mmap_heap/heap_dir.hpp"

namespace nolu::core {

Result<MmapHeap, IoError> open_wal_heap(const WalConfig& config, const DiskCacheConfig& disk_cache) {
  constexpr std::string_view kPrefix = "nolufs-wal";
  const std::filesystem::path dir = config.resolve_dir(disk_cache);
  auto held = dir == WalConfig::default_dir() ? HeapDir::create_private(kPrefix)
                                              : HeapDir::acquire_or_private(dir, kPrefix);
  if (!held) return make_unexpected(std::move(held).error());
  return MmapHeap::create_in(std::move(*held), config.chunk_size);
}

}  // namespace nolu::core

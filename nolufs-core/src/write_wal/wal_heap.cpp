#include "write_wal/wal_heap.hpp"

#include "config/config.hpp"
#include "mmap_heap/heap_dir.hpp"

namespace nolu::core {

namespace {
constexpr std::string_view kWalHeapPrefix = "nolufs-wal";
}  // namespace

Result<MmapHeap, IoError> open_wal_heap(const WalConfig& config, const DiskCacheConfig& disk_cache) {
  const std::filesystem::path dir = config.resolve_dir(disk_cache);
  // "wal" inside the cache directory is ours; a directory configured for
  // the buffer is the user's.
  const HeapDir::Occupied occupied =
      dir == config.dir ? HeapDir::Occupied::Refuse : HeapDir::Occupied::Replace;
  auto source = [dir, occupied]() -> Result<HeapDir, IoError> {
    if (dir == WalConfig::default_dir()) return HeapDir::create_private(kWalHeapPrefix);
    return HeapDir::acquire_or_private(dir, kWalHeapPrefix, occupied);
  };
  return MmapHeap::create_with(std::move(source), dir, config.chunk_size);
}

}  // namespace nolu::core

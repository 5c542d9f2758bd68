#pragma once
// Where a filesystem's write-back buffer keeps its heap.
#include "config/wal_config.hpp"
#include "mmap_heap/io_error.hpp"
#include "mmap_heap/mmap_heap.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::core {

struct DiskCacheConfig;

// The buffer's heap (base size config.chunk_size): in
// config.resolve_dir(disk_cache) when that names a directory of its own;
// when it is still the default directory, or another filesystem holds it,
// in a new private temporary directory "nolufs-wal-{pid}-{n}-XXXXXX" (the
// latter with a warning). Either way the directory's stale chunk files, and
// only those, are removed first. The cache directory's "wal" is ours: a
// file or link standing there is replaced, and a "wal" that still cannot
// be used gives way to a private directory (with a warning). On a disk
// without room for the directory the heap starts without it (see
// MmapHeap::create_with).
[[nodiscard]] Result<MmapHeap, IoError> open_wal_heap(const WalConfig& config, const DiskCacheConfig& disk_cache);

}  // namespace nolu::core

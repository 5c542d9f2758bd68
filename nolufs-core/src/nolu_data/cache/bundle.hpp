#pragma once
// The data layer's tree and blob caches, registered with the process-wide
// cache registry, and the inode layer's conflict cache.
//
// For the data layer's constructor (`NoluData::new`): one call builds and
// registers everything its cache fields hold:
//
//   auto bundle = co_await build_cache_bundle(config.cache);
//   if (!bundle) co_return make_unexpected(std::move(bundle).error());
//
// It creates the metrics store and two in-memory registries over it,
// registers the bundle (memory claim and disk request from the
// configuration) under a registration guard, splits the allotment (trees
// 1/5, blobs 4/5 of memory and disk), builds the tree cache and then the
// blob cache, hands the registry a resize callback holding both, and
// defuses the guard. A cache directory that cannot be made or opened, or a
// disk without room, leaves that cache in memory (see open_rocksdb_tier); a
// failure that remains is DataError::system and leaves no registration
// behind; dropping the task midway does the same. Keep the returned bundle for the data
// layer's life; `blob_budget()` is what the prefetcher is given.
//
// Disk layout under a granted directory D: D/trees and D/blobs (reopened
// with their contents after a restart); the conflict cache uses
// {disk cache path}/conflicts, whose contents never outlive the cache that
// wrote them (its keys are numbers only this process gave out).
//
// Threading: the caches are shared handles, used from any task. The bundle
// itself is built once and then only read (but for its registration, which
// release_memory withdraws); dropping it unregisters first, then releases
// the tree cache, then the blob cache.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "cache_metrics/cache_metrics.hpp"
#include "config/config.hpp"
#include "hybrid_cache/hybrid_cache.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_data/cache/cache_types.hpp"
#include "nolu_data/cache/registry.hpp"
#include "nolu_data/error.hpp"

namespace nolu::core {

using TreeCache = hybrid_cache::HybridCache<TreeCacheTraits>;
using BlobCache = hybrid_cache::HybridCache<BlobCacheTraits>;
template <class K, class KeySerializer>
using ConflictCache = hybrid_cache::HybridCache<ConflictCacheTraits<K, KeySerializer>>;

// A cache's share of a granted disk directory.
struct DiskShare {
  std::filesystem::path dir;
  std::uint64_t bytes = 0;
};

// The cache named "trees" (weights per TreeCacheTraits), resp. "blobs".
// The block size is rounded up to a multiple of 4096 by the disk tier.
[[nodiscard]] platform::Task<Result<TreeCache, platform::Fault>> build_tree_cache(
    std::uint64_t memory_bytes, std::optional<DiskShare> disk, std::uint64_t block_size,
    std::unique_ptr<hybrid_cache::MetricsRegistry> metrics);
[[nodiscard]] platform::Task<Result<BlobCache, platform::Fault>> build_blob_cache(
    std::uint64_t memory_bytes, std::optional<DiskShare> disk, std::uint64_t block_size,
    std::unique_ptr<hybrid_cache::MetricsRegistry> metrics);

class CacheBundle {
 public:
  // Builds and registers the caches (the steps above, without the metrics
  // store, whose registries the caller passes). `config` and `registry`
  // must outlive the awaited task.
  [[nodiscard]] static platform::Task<Result<CacheBundle, DataError>> create(
      const CacheConfig& config, std::unique_ptr<hybrid_cache::MetricsRegistry> tree_metrics,
      std::unique_ptr<hybrid_cache::MetricsRegistry> blob_metrics, CacheRegistry& registry = CacheRegistry::global());

  CacheBundle(CacheBundle&& other) noexcept;
  CacheBundle& operator=(CacheBundle&&) = delete;
  ~CacheBundle();

  [[nodiscard]] const TreeCache& tree_cache() const noexcept { return *tree_; }
  [[nodiscard]] const BlobCache& blob_cache() const noexcept { return *blob_; }
  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  // The blob cache's share of the granted disk; 0 when the bundle is
  // memory-only or its `blobs` directory is held by another process.
  [[nodiscard]] std::uint64_t blob_disk_bytes() const noexcept { return blob_disk_bytes_; }
  // Both caches' shares together, counting only disk tiers that opened.
  [[nodiscard]] std::uint64_t disk_bytes() const noexcept { return disk_bytes_; }
  // The blob cache's current memory capacity plus its disk capacity.
  [[nodiscard]] std::uint64_t blob_budget() const noexcept { return blob_->memory_capacity() + blob_disk_bytes_; }
  // The store both caches report to; null for a bundle made with create().
  [[nodiscard]] const std::shared_ptr<CacheMetricsStore>& metrics_store() const noexcept { return metrics_store_; }

  // For a data layer that is closed but may still be called: withdraws the
  // registration, so the bundle's share of memory goes to the others, and
  // empties both memory tiers, which keep nothing from then on. The disk
  // tiers and what they hold stay. Const as the caches' own changes are:
  // the handles stay valid and every call on them works. Any thread; the
  // first call does it, later ones nothing.
  void release_memory() const;

 private:
  friend platform::Task<Result<CacheBundle, DataError>> build_cache_bundle(const CacheConfig&, CacheRegistry&);
  CacheBundle(TreeCache tree, BlobCache blob, CacheRegistry& registry, std::uint64_t id, std::uint64_t blob_disk_bytes,
              std::uint64_t disk_bytes);

  std::optional<TreeCache> tree_;
  std::optional<BlobCache> blob_;
  CacheRegistry* registry_;
  std::uint64_t id_;
  mutable std::atomic<bool> registered_ = true;
  std::uint64_t blob_disk_bytes_;
  std::uint64_t disk_bytes_;
  std::shared_ptr<CacheMetricsStore> metrics_store_;
};

// The metrics store, its two registries, and CacheBundle::create. `config`
// and `registry` must outlive the awaited task.
[[nodiscard]] platform::Task<Result<CacheBundle, DataError>> build_cache_bundle(
    const CacheConfig& config, CacheRegistry& registry = CacheRegistry::global());

namespace detail {
[[nodiscard]] hybrid_cache::HybridCacheConfig conflict_cache_config(const CacheCapacities& capacities);
}

// The inode layer's conflict cache ("conflicts"), sized by `capacities` and
// not registered with the registry. Its disk tier starts empty whatever an
// earlier process left, and no other cache sees its keys. `capacities` must
// outlive the awaited task.
template <class K, class KeySerializer>
[[nodiscard]] platform::Task<Result<ConflictCache<K, KeySerializer>, platform::Fault>> build_conflict_cache(
    const CacheCapacities& capacities) {
  hybrid_cache::HybridCacheConfig config = detail::conflict_cache_config(capacities);
  co_return co_await hybrid_cache::build_hybrid_cache<ConflictCacheTraits<K, KeySerializer>>(std::move(config));
}

}  // namespace nolu::core

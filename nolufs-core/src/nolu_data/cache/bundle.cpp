/*
 * Turns the cache configuration into a registered pair of caches, one for trees and one for blobs,
 * and builds the settings of the separate conflict cache. The configuration becomes a memory claim
 * and a disk request, the registry answers with an allotment, and both caches are built from fixed
 * shares of it. The registry then gets a callback through which it can resize the pair later. Who
 * must withdraw the registration passes from a guard to the bundle's atomic flag, which moves,
 * early release and destruction all consult.
 */
#include "nolu_data/cache/bundle.hpp"

#include <utility>

namespace nolu::core {

namespace {

hybrid_cache::HybridCacheConfig cache_config(std::string name, std::uint64_t memory_bytes,
                                             const std::optional<DiskShare>& disk, std::uint64_t block_size,
                                             std::unique_ptr<hybrid_cache::MetricsRegistry> metrics) {
  hybrid_cache::HybridCacheConfig config;
  config.name = std::move(name);
  config.memory_bytes = memory_bytes;
  config.metrics = std::move(metrics);
  if (disk) config.disk = hybrid_cache::HybridCacheConfig::Disk{disk->dir, disk->bytes, block_size};
  return config;
}

// Memory switched off is still a claim, an explicit one of 0 bytes; leaving the switch means the
// registry picks the amount.
MemoryClaim memory_claim(const CacheMemory& memory) {
  switch (memory.kind()) {
    case CacheMemory::Kind::None:
      return MemoryClaim::explicit_bytes(0);
    case CacheMemory::Kind::Bytes:
      return MemoryClaim::explicit_bytes(memory.byte_count());
    case CacheMemory::Kind::Auto:
      break;
  }
  return MemoryClaim::automatic();
}

DiskSizing disk_request(const CacheConfig& config) {
  switch (config.disk.mode) {
    case DiskCacheConfig::Mode::Disabled:
      break;
    case DiskCacheConfig::Mode::Enabled:
      return DiskSizing::explicit_size(config.disk.path, config.disk.max_size_bytes);
    case DiskCacheConfig::Mode::Auto:
      return DiskSizing::automatic(config.disk.path, config.effective_block_size());
  }
  return DiskSizing::disabled();
}

}  // namespace

platform::Task<Result<TreeCache, platform::Fault>> build_tree_cache(
    std::uint64_t memory_bytes, std::optional<DiskShare> disk, std::uint64_t block_size,
    std::unique_ptr<hybrid_cache::MetricsRegistry> metrics) {
  auto config = cache_config("trees", memory_bytes, disk, block_size, std::move(metrics));
  co_return co_await hybrid_cache::build_hybrid_cache<TreeCacheTraits>(std::move(config));
}

platform::Task<Result<BlobCache, platform::Fault>> build_blob_cache(
    std::uint64_t memory_bytes, std::optional<DiskShare> disk, std::uint64_t block_size,
    std::unique_ptr<hybrid_cache::MetricsRegistry> metrics) {
  auto config = cache_config("blobs", memory_bytes, disk, block_size, std::move(metrics));
  co_return co_await hybrid_cache::build_hybrid_cache<BlobCacheTraits>(std::move(config));
}

// Takes the capacities as they are, without the 1/5 split, and passes no metrics registry. Without
// a directory the disk part stays unset, so there is nothing to wipe or isolate.
hybrid_cache::HybridCacheConfig detail::conflict_cache_config(const CacheCapacities& capacities) {
  std::optional<DiskShare> disk;
  if (capacities.dir) disk = DiskShare{*capacities.dir, capacities.disk_bytes};
  auto config = cache_config("conflicts", capacities.memory_bytes, disk, capacities.block_size_bytes, nullptr);
  if (config.disk) {
    // Keys are inode numbers and incarnations of this process: what an
    // earlier process (or another cache here) stored would be wrong data.
    config.disk->wipe = true;
    config.disk->isolated = true;
  }
  return config;
}

platform::Task<Result<CacheBundle, DataError>> CacheBundle::create(
    const CacheConfig& config, std::unique_ptr<hybrid_cache::MetricsRegistry> tree_metrics,
    std::unique_ptr<hybrid_cache::MetricsRegistry> blob_metrics, CacheRegistry& registry) {
  const CacheAllotment allotment = registry.register_bundle(memory_claim(config.memory), disk_request(config));
  // Until defused, dropping the guard (a failed build, or this task dropped
  // while it waits for a build) withdraws the registration.
  RegistrationGuard guard(registry, allotment.id);

  // The larger share is computed by subtraction, so integer division loses no byte: 1003 bytes
  // split into 200 for trees and 803 for blobs.
  const std::uint64_t m = allotment.memory_bytes;
  const std::uint64_t s = allotment.disk_bytes;
  std::optional<DiskShare> tree_disk;
  std::optional<DiskShare> blob_disk;
  if (allotment.disk_dir) {
    tree_disk = DiskShare{*allotment.disk_dir / "trees", s / 5};
    blob_disk = DiskShare{*allotment.disk_dir / "blobs", s - s / 5};
  }
  const std::uint64_t block_size = config.effective_block_size();

  auto tree = co_await build_tree_cache(m / 5, std::move(tree_disk), block_size, std::move(tree_metrics));
  if (!tree) co_return make_unexpected(DataError::system(tree.error().message()));
  auto blob = co_await build_blob_cache(m - m / 5, std::move(blob_disk), block_size, std::move(blob_metrics));
  if (!blob) co_return make_unexpected(DataError::system(blob.error().message()));

  // The lambda copies the handles, so it must be made before they are moved into the bundle below.
  // It repeats the split used for building; change both together, or the first resize would shift
  // the balance between the caches.
  registry.finalize(allotment.id, [tree = *tree, blob = *blob](std::uint64_t memory) {
    tree.resize_memory(memory / 5);
    blob.resize_memory(memory - memory / 5);
  });
  // The guard has to let go before the return, or leaving this scope would withdraw a registration
  // the bundle now answers for.
  std::move(guard).defuse();
  // A granted directory that another process holds left that cache without
  // a disk tier: it counts for nothing.
  const std::uint64_t tree_disk_bytes = tree->has_disk_tier() ? s / 5 : 0;
  // With 1000 bytes granted and only the blob tier open, the bundle reports 800 for blobs and 800
  // in total.
  const std::uint64_t blob_disk_bytes = blob->has_disk_tier() ? s - s / 5 : 0;
  co_return CacheBundle(std::move(*tree), std::move(*blob), registry, allotment.id, blob_disk_bytes,
                        tree_disk_bytes + blob_disk_bytes);
}

CacheBundle::CacheBundle(TreeCache tree, BlobCache blob, CacheRegistry& registry, std::uint64_t id,
                         std::uint64_t blob_disk_bytes, std::uint64_t disk_bytes)
    : tree_(std::move(tree)),
      blob_(std::move(blob)),
      registry_(&registry),
      id_(id),
      blob_disk_bytes_(blob_disk_bytes),
      disk_bytes_(disk_bytes) {}

// Both objects keep the same id, so the exchanged flag alone decides which one unregisters; the
// moved-from bundle's destructor then leaves the registry alone.
CacheBundle::CacheBundle(CacheBundle&& other) noexcept
    : tree_(std::move(other.tree_)),
      blob_(std::move(other.blob_)),
      registry_(other.registry_),
      id_(other.id_),
      registered_(other.registered_.exchange(false)),
      blob_disk_bytes_(other.blob_disk_bytes_),
      disk_bytes_(other.disk_bytes_),
      metrics_store_(std::move(other.metrics_store_)) {}

void CacheBundle::release_memory() const {
  // The exchange lets one of several concurrent callers through. The others return at once,
  // possibly before the tiers have been emptied.
  if (!registered_.exchange(false)) return;
  // Unregistered first: the registry then calls no resize of this bundle's
  // again, so nothing gives the tiers back a capacity.
  registry_->unregister(id_);
  tree_->resize_memory(0);
  blob_->resize_memory(0);
}

// The flag is already false after a move or release_memory. The explicit resets fix the order,
// since members would otherwise be destroyed in reverse, blobs before trees.
CacheBundle::~CacheBundle() {
  if (registered_) registry_->unregister(id_);
  tree_.reset();
  blob_.reset();
}

platform::Task<Result<CacheBundle, DataError>> build_cache_bundle(const CacheConfig& config, CacheRegistry& registry) {
  auto store = std::make_shared<CacheMetricsStore>();
  auto bundle =
      co_await CacheBundle::create(config, InMemoryRegistry::boxed(store), InMemoryRegistry::boxed(store), registry);
  // Both registries already share this store, so the bundle takes over the local pointer; on
  // failure the error passes through unchanged.
  if (bundle) bundle->metrics_store_ = std::move(store);
  co_return bundle;
}

}  // namespace nolu::core

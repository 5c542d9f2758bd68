#pragma once
// The hybrid memory-and-disk cache as the rest of the system uses it: a
// cheap, copyable handle on one shared engine (engine.hpp), whose disk
// reads run on the runtime's blocking pool.
//
//   get        memory tier, queued writes, then the disk tier. A memory hit
//              completes without suspending; only a disk read hops to the
//              blocking pool and back. Never fails: a disk error is a miss.
//   insert     synchronous; the disk write is queued (see engine.hpp).
//   remove     synchronous; later reads miss even before the disk has
//              forgotten the key.
//   flush      waits until every disk write queued so far has completed.
//
// Values are shared and immutable: a hit hands out another handle on the
// cached value, never a copy of it.
//
// Lifetime: the engine lives while a handle or a queued disk write holds
// it; the disk tier closes with it (closing flushes RocksDB's memtables, so
// the last handle should not be dropped on a latency-sensitive thread).
// Once `flush` has returned, no write job holds the engine any more: the
// handles are its only owners, so dropping the last one closes the disk
// tier on that thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "hybrid_cache/engine.hpp"
#include "hybrid_cache/rocksdb_tier.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::hybrid_cache {

// Posts jobs to the runtime's blocking pool.
[[nodiscard]] BlockingExecutor runtime_blocking_executor();

template <CacheTraits T>
class HybridCache {
 public:
  using Key = typename T::Key;
  using Value = typename T::Value;

  // The memory tier alone; never blocks, never suspends.
  [[nodiscard]] std::optional<Value> get_memory(const Key& key) const { return engine_->get_memory(key); }

  // `key` must outlive the awaited task; the handle need not.
  [[nodiscard]] platform::Task<std::optional<Value>> get(const Key& key) const {
    auto probe = engine_->probe(key);
    if (!probe.consult_disk) co_return std::move(probe.value);
    std::shared_ptr<Engine<T>> engine = engine_;
    const std::uint64_t version = probe.version;
    auto read = [&engine, &key, version] { return engine->read_disk(key, version); };
    co_return co_await platform::spawn_blocking(std::move(read));
  }

  void insert(Key key, Value value) const { engine_->insert(std::move(key), std::move(value)); }
  void remove(const Key& key) const { engine_->remove(key); }

  // Waits until the disk writes queued before the call have completed.
  [[nodiscard]] platform::Task<void> flush() const {
    std::shared_ptr<Engine<T>> engine = engine_;
    platform::Notify idle = idle_;
    while (true) {
      auto waiter = idle.waiter();
      if (engine->writes_idle()) co_return;
      co_await std::move(waiter).wait();
    }
  }

  void resize_memory(std::uint64_t capacity) const { engine_->resize_memory(capacity); }
  [[nodiscard]] std::uint64_t memory_capacity() const noexcept { return engine_->memory_capacity(); }
  [[nodiscard]] std::uint64_t memory_usage() const noexcept { return engine_->memory_usage(); }
  [[nodiscard]] const std::string& name() const noexcept { return engine_->name(); }
  [[nodiscard]] bool has_disk_tier() const noexcept { return engine_->has_disk_tier(); }
  // 0 without a disk tier.
  [[nodiscard]] std::uint64_t disk_capacity() const noexcept {
    return has_disk_tier() ? engine_->disk_tier()->capacity() : 0;
  }
  [[nodiscard]] std::uint64_t disk_block_size() const noexcept {
    return has_disk_tier() ? engine_->disk_tier()->block_size() : 0;
  }

  // Wraps an engine built with on_writes_idle set to notify `idle`.
  HybridCache(std::shared_ptr<Engine<T>> engine, platform::Notify idle)
      : engine_(std::move(engine)), idle_(std::move(idle)) {}

 private:
  std::shared_ptr<Engine<T>> engine_;
  platform::Notify idle_;
};

struct HybridCacheConfig {
  struct Disk {
    std::filesystem::path dir;
    std::uint64_t capacity_bytes = 0;
    std::uint64_t block_size = kDiskAlignment;  // rounded up to a multiple of 4096
    bool wipe = false;                         // forget what an earlier process stored
    bool isolated = false;                     // keys no other cache on the directory sees
  };

  std::string name;
  std::uint64_t memory_bytes = 0;
  std::unique_ptr<MetricsRegistry> metrics;  // null: records nothing
  std::optional<Disk> disk;
};

// Builds a cache; with a disk tier, creates its directory (owner-only) and
// opens the store on the blocking pool (see open_rocksdb_tier: a directory
// that cannot be made, a disk without room, or a directory another process
// holds leaves the cache without a disk tier). Fails only on the disk tier
// (a directory this process keeps holding).
template <CacheTraits T>
[[nodiscard]] platform::Task<Result<HybridCache<T>, platform::Fault>> build_hybrid_cache(HybridCacheConfig config) {
  std::shared_ptr<DiskTier> disk;
  if (config.disk) {
    const RocksDbTierOptions options{config.disk->dir, config.disk->capacity_bytes, config.disk->block_size,
                                     config.disk->wipe, config.disk->isolated};
    auto open = [&options] { return open_rocksdb_tier(options); };
    auto opened = co_await platform::spawn_blocking(std::move(open));
    if (!opened) co_return make_unexpected(std::move(opened).error());
    disk = std::move(*opened);
  }
  platform::Notify idle;
  EngineOptions engine;
  engine.name = std::move(config.name);
  engine.memory_bytes = config.memory_bytes;
  engine.disk = std::move(disk);
  engine.metrics = std::move(config.metrics);
  engine.executor = runtime_blocking_executor();
  engine.on_writes_idle = [idle] { idle.notify_all(); };
  co_return HybridCache<T>(Engine<T>::create(std::move(engine)), std::move(idle));
}

}  // namespace nolu::hybrid_cache

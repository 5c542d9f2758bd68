#pragma once
// The process-wide authority over how much memory and disk each cache
// bundle (one per data layer) may use.
//
// Memory: one budget, max(physical memory / 32, 320 MiB), shared equally by
// the bundles whose memory size is automatic, after the bundles with a
// fixed size took theirs. A share below 16 MiB gives every automatic bundle
// 0. Shares are recomputed, and handed to the bundles' resize callbacks, on
// every registration, finalisation and unregistration.
//
// Disk: an explicit directory is granted as configured. An automatic one is
// granted only to the first bundle on its volume (first wins; a live
// explicit directory on the volume also wins), sized a tenth of the free
// space, capped by the open-file limit (soft limit / 4 blocks), and not at
// all below 100 MiB. A grant is permanent for the bundle that got it.
//
// Locking: one mutex guards the registry; every operation holds it from
// start to end, file-system probes and resize callbacks included. Resize
// callbacks therefore must not call the registry; they only resize memory
// tiers. Callbacks and records are destroyed after the mutex is released.
// Operations are synchronous and short; they run when a data layer is built
// or dropped, never on the read path. Any thread.
//
// `CacheRegistry::global()` is the process's registry (created on first use,
// with the system's probes, and never destroyed). Tests make their own with
// fixed probes.
//
// Events (target "nolufs_core::nolu_data::cache::registry"): see registry.cpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "nolu/platform/fault.hpp"
#include "nolu/platform/result.hpp"
#include "sys_limits/sys_limits.hpp"

namespace nolu::core {

inline constexpr std::uint64_t kMinAutoMemory = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kMinAutoDisk = 100ull * 1024 * 1024;

// How a bundle's memory is sized: a fixed byte count (0: no memory tier) or
// by the registry.
class MemoryClaim {
 public:
  enum class Kind : std::uint8_t { Explicit, Auto };
  [[nodiscard]] static MemoryClaim explicit_bytes(std::uint64_t bytes) noexcept { return {Kind::Explicit, bytes}; }
  [[nodiscard]] static MemoryClaim automatic() noexcept { return {Kind::Auto, 0}; }
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  MemoryClaim(Kind kind, std::uint64_t bytes) : kind_(kind), bytes_(bytes) {}
  Kind kind_;
  std::uint64_t bytes_;
};

// A bundle's disk request.
struct DiskSizing {
  enum class Kind : std::uint8_t { Disabled, Explicit, Auto };
  Kind kind = Kind::Disabled;
  std::filesystem::path path;
  std::uint64_t max_size_bytes = 0;    // Explicit: exactly this many bytes
  std::uint64_t block_size_bytes = 0;  // Auto: the disk tier's block size (at least 4096)

  [[nodiscard]] static DiskSizing disabled() { return {}; }
  [[nodiscard]] static DiskSizing explicit_size(std::filesystem::path path, std::uint64_t max_size_bytes) {
    return {Kind::Explicit, std::move(path), max_size_bytes, 0};
  }
  [[nodiscard]] static DiskSizing automatic(std::filesystem::path path, std::uint64_t block_size_bytes) {
    return {Kind::Auto, std::move(path), 0, block_size_bytes};
  }
};

// What a registration grants.
struct CacheAllotment {
  std::optional<std::filesystem::path> disk_dir;  // explicit, or automatic and granted
  std::uint64_t disk_bytes = 0;
  std::uint64_t id = 0;
  std::uint64_t memory_bytes = 0;
};

// Called with a bundle's new memory size, under the registry's mutex.
using ResizeCallback = std::function<void(std::uint64_t memory_bytes)>;

struct RegistryProbes {
  sys_limits::Probes limits;
  std::function<Result<std::uint64_t, platform::Fault>()> physical_memory;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> mount_id;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> disk_free;

  [[nodiscard]] static RegistryProbes system();
};

class CacheRegistry {
 public:
  // Raises the open-file limit, reads the physical memory (8 GiB when it
  // cannot be read) and fixes the memory budget.
  explicit CacheRegistry(RegistryProbes probes);
  CacheRegistry(const CacheRegistry&) = delete;
  CacheRegistry& operator=(const CacheRegistry&) = delete;

  [[nodiscard]] static CacheRegistry& global();

  // Adds a bundle and returns what it may use; the earlier automatic
  // bundles are resized to their new share. Never fails.
  [[nodiscard]] CacheAllotment register_bundle(MemoryClaim memory, DiskSizing disk);
  // Installs the bundle's resize callback (replacing any) and rebalances,
  // which calls it at once for an automatic bundle. An unknown id drops the
  // callback uncalled, and still rebalances.
  void finalize(std::uint64_t id, ResizeCallback resize);
  // Removes the bundle (an unknown id removes nothing) and rebalances.
  void unregister(std::uint64_t id);

  // The memory of each automatic bundle, counting `pending` (0 or 1) more
  // automatic bundles than are registered.
  [[nodiscard]] std::uint64_t compute_per_auto_memory_with_pending(std::uint32_t pending) const;
  [[nodiscard]] std::uint64_t memory_budget() const noexcept { return memory_budget_; }
  [[nodiscard]] std::size_t bundle_count() const;

 private:
  struct DiskRecord {
    DiskSizing::Kind kind = DiskSizing::Kind::Disabled;
    std::filesystem::path path;
    std::uint64_t mount_id = 0;  // Auto: the volume probed at registration, 0 if unknown
  };
  struct BundleRecord {
    MemoryClaim memory;
    DiskRecord disk;
    std::uint64_t disk_bytes;
    std::uint64_t id;
    ResizeCallback resize;  // empty until finalize
  };

  // These require mu_.
  [[nodiscard]] std::uint64_t per_auto_locked(std::uint32_t pending) const;
  void rebalance_locked() const;
  [[nodiscard]] std::uint64_t auto_disk_bytes_locked(const std::filesystem::path& path, std::uint64_t block_size);

  RegistryProbes probes_;
  std::uint64_t memory_budget_;
  mutable std::mutex mu_;
  std::vector<BundleRecord> bundles_;  // guarded by mu_; registration order
  std::uint64_t next_id_ = 0;          // guarded by mu_
};

// Holds a registration while a bundle is built: dropping it armed
// unregisters the id, so a failed or abandoned build leaves no record.
class RegistrationGuard {
 public:
  RegistrationGuard(CacheRegistry& registry, std::uint64_t id) : registry_(&registry), id_(id) {}
  RegistrationGuard(RegistrationGuard&& other) noexcept
      : registry_(other.registry_), id_(std::exchange(other.id_, std::nullopt)) {}
  RegistrationGuard& operator=(RegistrationGuard&&) = delete;
  ~RegistrationGuard() {
    if (id_) registry_->unregister(*id_);
  }
  // Keeps the registration.
  void defuse() && { id_.reset(); }

 private:
  CacheRegistry* registry_;
  std::optional<std::uint64_t> id_;
};

}  // namespace nolu::core

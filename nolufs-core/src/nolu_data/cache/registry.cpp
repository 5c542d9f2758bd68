/*
 * Keeps one record per registered cache bundle and derives each memory share from those records
 * afresh, so there are no running totals to keep in step. register_bundle settles the disk grant
 * and the first memory share, finalize attaches the callback through which later shares arrive,
 * and unregister drops the record; all three end by rebalancing. The budget is fixed at
 * construction, while volume ids, free space and the open-file limit are probed during
 * registration.
 */
#include "nolu_data/cache/registry.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "hybrid_cache/value_bytes.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/sys.hpp"
#include "nolu_data/cache/probe.hpp"

namespace nolu::core {

namespace {

constexpr std::string_view kTarget = "nolufs_core::nolu_data::cache::registry";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFallbackRam = 8ull * 1024 * kMiB;
constexpr std::uint64_t kMinBudget = 320 * kMiB;

// Dividing the maximum by a detects overflow without causing it. A product that would overflow
// becomes the maximum, so used as a cap it restricts nothing instead of wrapping to a small
// number.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Raises the open-file limit first, because automatic disk sizes are later capped by it. 32 GiB of
// memory gives a budget of 1 GiB; 8 GiB would give 256 MiB, so the 320 MiB floor applies. A
// reading of zero counts as unreadable.
std::uint64_t budget_from(const RegistryProbes& probes) {
  sys_limits::raise_open_file_limit(probes.limits);
  auto ram = probes.physical_memory();
  const std::uint64_t total_ram = ram && *ram > 0 ? *ram : kFallbackRam;
  const std::uint64_t budget = std::max(total_ram / 32, kMinBudget);
  NOLU_INFO(kTarget, "cache registry initialized", log::field("total_ram", total_ram),
            log::field("memory_budget", budget));
  return budget;
}

// Blocks at least this large are mapped on their own and unmapped when
// freed; the caches map smaller values themselves down to
// hybrid_cache::kOwnPagesFrom.
constexpr int kMmapThreshold = static_cast<int>(hybrid_cache::kAllocatorMapsFrom);

// glibc raises its mmap threshold to the size of every mapped block freed
// (up to 32 MiB), after which blobs and the buffers they pass through are
// carved from the malloc arenas of whichever threads allocate them (one per
// thread, up to eight per CPU), where what is freed mostly stays: a process
// reading four times its cache budget held twice the budget. A fixed
// threshold keeps large blocks out of the arenas, so memory the caches
// evict goes back to the system. A threshold the user chose stands.
void fix_mmap_threshold() {
#ifdef __GLIBC__
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr) return;
  static_cast<void>(::mallopt(M_MMAP_THRESHOLD, kMmapThreshold));
#endif
}

}  // namespace

RegistryProbes RegistryProbes::system() {
  return RegistryProbes{sys_limits::Probes::system(), platform::sys::physical_memory, cache::probe_mount_id,
                        cache::probe_disk_free};
}

// The budget is computed from the member, not the moved-from parameter; this relies on probes_
// being declared before memory_budget_.
CacheRegistry::CacheRegistry(RegistryProbes probes)
    : probes_(std::move(probes)), memory_budget_(budget_from(probes_)) {}

CacheRegistry& CacheRegistry::global() {
  // Never destroyed: bundles may unregister while static objects die.
  static CacheRegistry* registry = [] {
    fix_mmap_threshold();
    return new CacheRegistry(RegistryProbes::system());
  }();
  return *registry;
}

std::size_t CacheRegistry::bundle_count() const {
  std::lock_guard lock(mu_);
  return bundles_.size();
}

std::uint64_t CacheRegistry::compute_per_auto_memory_with_pending(std::uint32_t pending) const {
  std::lock_guard lock(mu_);
  return per_auto_locked(pending);
}

// With a 1 GiB budget, 256 MiB of explicit claims, two automatic records and one pending, each
// share is 768 / 3 = 256 MiB.
std::uint64_t CacheRegistry::per_auto_locked(std::uint32_t pending) const {
  std::uint64_t explicit_claimed = 0;
  std::uint64_t auto_count = pending;
  for (const BundleRecord& b : bundles_) {
    if (b.memory.kind() == MemoryClaim::Kind::Explicit) {
      // Adding no more than the remaining room saturates the sum; a wrapped total would look small
      // and hand out memory already claimed.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - explicit_claimed;
      explicit_claimed += std::min(b.memory.bytes(), room);
    } else {
      ++auto_count;
    }
  }
  if (auto_count == 0) return 0;
  // Explicit claims are granted in full even past the budget, so the subtraction must be guarded
  // against wrapping.
  const std::uint64_t left = memory_budget_ > explicit_claimed ? memory_budget_ - explicit_claimed : 0;
  const std::uint64_t per_auto = left / auto_count;
  // A 320 MiB budget feeds 20 automatic bundles at exactly 16 MiB each; a 21st drops them all to
  // 0.
  if (per_auto >= kMinAutoMemory) return per_auto;
  NOLU_WARN(kTarget, "cache memory budget exhausted — auto-sized caches will be minimal",
            log::field("memory_budget", memory_budget_), log::field("explicit_claimed", explicit_claimed),
            log::field("auto_count", auto_count), log::field("per_auto", per_auto));
  return 0;
}

// A bundle not yet finalized has no callback and is skipped; it gets its current share from the
// rebalance in finalize.
void CacheRegistry::rebalance_locked() const {
  const std::uint64_t per_auto = per_auto_locked(0);
  for (const BundleRecord& b : bundles_) {
    if (b.memory.kind() == MemoryClaim::Kind::Auto && b.resize) b.resize(per_auto);
  }
}

// 500 GiB free gives a pool of 50 GiB; a soft limit of 4096 with 4 MiB blocks caps that at 1024 *
// 4 MiB = 4 GiB. Unknown free space counts as 0 and so disables the disk, whereas an unreadable or
// unlimited file limit leaves the pool uncapped.
std::uint64_t CacheRegistry::auto_disk_bytes_locked(const std::filesystem::path& path, std::uint64_t block_size) {
  const std::uint64_t disk_free = probes_.disk_free(path).value_or(0);
  const std::uint64_t pool = disk_free / 10;
  std::uint64_t size = pool;
  auto limit = probes_.limits.open_file_limit();
  if (!limit) {
    NOLU_WARN(kTarget, "could not read open-file limit for auto disk cache sizing",
              log::field("error", limit.error().to_string()));
  } else if (limit->soft != std::numeric_limits<std::uint64_t>::max()) {
    const std::uint64_t max_bytes = saturating_mul(limit->soft / 4, block_size);
    if (max_bytes < pool) {
      NOLU_WARN(kTarget, "auto disk cache pool capped by process open-file limit", log::field("pool", pool),
                log::field("max_bytes", max_bytes), log::field("open_file_soft_limit", limit->soft),
                log::field("block_size_bytes", block_size));
    }
    size = std::min(pool, max_bytes);
  }
  if (size < kMinAutoDisk) {
    NOLU_WARN(kTarget, "disk cache pool below minimum bundle size — disk disabled", log::field("disk_free", disk_free),
              log::field("pool", size), log::field("path", path.string()));
    size = 0;
  }
  return size;
}

CacheAllotment CacheRegistry::register_bundle(MemoryClaim memory, DiskSizing disk) {
  std::lock_guard lock(mu_);
  CacheAllotment out;
  out.id = next_id_++;

  DiskRecord record{disk.kind, disk.path, 0};
  switch (disk.kind) {
    case DiskSizing::Kind::Disabled:
      break;
    case DiskSizing::Kind::Explicit:
      out.disk_bytes = disk.max_size_bytes;
      out.disk_dir = disk.path;
      break;
    case DiskSizing::Kind::Auto: {
      auto mount_id = probes_.mount_id(disk.path);
      if (!mount_id) {
        NOLU_WARN(kTarget, "could not determine mount id for disk cache path — disk disabled",
                  log::field("path", disk.path.string()));
        break;
      }
      record.mount_id = *mount_id;
      // Explicit records store no volume id, so their paths are probed again on each automatic
      // request. An automatic record counts only if it was granted bytes; one that was refused
      // does not block later bundles.
      const auto claims_volume = [&](const BundleRecord& b) {
        if (b.disk.kind == DiskSizing::Kind::Explicit) return probes_.mount_id(b.disk.path) == mount_id;
        return b.disk.kind == DiskSizing::Kind::Auto && b.disk.mount_id == *mount_id && b.disk_bytes > 0;
      };
      if (std::any_of(bundles_.begin(), bundles_.end(), claims_volume)) {
        NOLU_WARN(kTarget,
                  "disk cache pool already claimed by another NoluFileSystem on this mount — new bundle will run "
                  "memory-only. Set DiskCacheConfig::Enabled { max_size_bytes } to opt out of the first-wins rule.",
                  log::field("path", disk.path.string()), log::field("mount_id", *mount_id));
        break;
      }
      out.disk_bytes = auto_disk_bytes_locked(disk.path, disk.block_size_bytes);
      if (out.disk_bytes > 0) out.disk_dir = disk.path;
      break;
    }
  }

  // The new record is not in bundles_ yet, so pending = 1 counts it. The rebalance after push_back
  // then computes the same share for the earlier bundles.
  out.memory_bytes =
      memory.kind() == MemoryClaim::Kind::Explicit ? memory.bytes() : per_auto_locked(/*pending=*/1);
  bundles_.push_back(BundleRecord{memory, std::move(record), out.disk_bytes, out.id, {}});
  rebalance_locked();
  return out;
}

void CacheRegistry::finalize(std::uint64_t id, ResizeCallback resize) {
  // Locals die in reverse order, so this must be declared before the lock. A callback whose
  // captures call the registry while being destroyed would otherwise lock mu_ twice.
  ResizeCallback dropped;  // destroyed after the lock
  std::lock_guard lock(mu_);
  auto it = std::find_if(bundles_.begin(), bundles_.end(), [&](const BundleRecord& b) { return b.id == id; });
  if (it != bundles_.end()) {
    dropped = std::exchange(it->resize, std::move(resize));
  } else {
    dropped = std::move(resize);
  }
  rebalance_locked();
}

void CacheRegistry::unregister(std::uint64_t id) {
  std::vector<BundleRecord> removed;  // destroyed after the lock
  std::lock_guard lock(mu_);
  // Partitioning keeps registration order and leaves the removed record intact to be moved out;
  // std::remove_if could overwrite it, destroying its callback under the lock.
  auto keep = std::stable_partition(bundles_.begin(), bundles_.end(), [&](const BundleRecord& b) { return b.id != id; });
  std::move(keep, bundles_.end(), std::back_inserter(removed));
  bundles_.erase(keep, bundles_.end());
  rebalance_locked();
}

}  // namespace nolu::core

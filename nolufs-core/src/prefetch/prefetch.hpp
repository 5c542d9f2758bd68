#pragma once
// The prefetcher: warms the data layer's tree and blob caches ahead of use.
//
// For the inode layer, which owns the one prefetcher of a filesystem:
//
//   // construction, when prefetching is enabled (config.prefetch_enabled):
//   std::shared_ptr<Prefetcher> prefetcher = Prefetcher::create(
//       data, PrefetchSettings::from(config), data->blob_budget());
//   // after looking up a directory of a repository, or before listing one:
//   prefetcher->hint(org, repo, tree_id);
//
// A hint starts a background walk of that tree: it lists the tree through
// NoluData::list_tree_shared (filling the tree cache), fetches the tree's
// blobs into the blob cache (NoluData::prefetch_blob) and walks each
// subtree in a task of its own. Each tree id and blob id is taken up at
// most once in the prefetcher's life, whatever the outcome; an id that a
// depth, fill, size or budget test skipped is not recorded, so a later hint
// or walk may take it up. Nothing waits for a walk and no failure reaches
// anyone: every failure is a debug event (target nolufs_core::prefetch).
//
// What bounds a hint's walk:
//   - depth: the hinted tree is depth 0; a walk at depth d enters subtrees
//     only while d < max_depth (no limit without one);
//   - budget: the walk starts no new work once the blobs it fetched reach
//     `blob_budget` bytes (fetches already started still finish, so it can
//     end above the budget);
//   - fill: when the blob cache's memory tier was below `fill_ratio` full
//     as the hint arrived, the walk stops entering subtrees once the tier
//     reaches that ratio; a walk that began at or above the ratio enters
//     subtrees whatever the fill. A tier of capacity 0 counts as full.
//   - room: a blob is fetched only while the memory tier, with the bytes
//     of every prefetch under way (their listed sizes), stays below
//     `fill_ratio` of its capacity; a prefetch never makes the cache evict,
//     and the bytes it has in flight are part of the memory budget. A blob
//     skipped for want of room is forgotten, so a later walk may take it up.
//   - slices: a listed tree's entries are taken up 256 at a time, the walk
//     yielding in between, so a cancellation or the prefetcher's end stops
//     a walk of a huge tree within one slice;
//   - concurrency: at most `concurrency` blob fetches are in flight across
//     all walks of the prefetcher, and at most `concurrency` listings; further
//     tasks queue for a permit of their kind (a listing's permit is held only
//     while the tree is listed, never while its subtrees are walked). A blob
//     task that gets its permit after the walk's budget is spent fetches
//     nothing. A walk keeps at most `concurrency` blob tasks of its own
//     alive, spawning the next as one ends.
//
// Lifetime: walks hold only weak references to the prefetcher. Dropping the
// last shared_ptr to it (the filesystem closing) cancels every walk still
// running, in-flight service calls included, and a walk that wakes up
// afterwards finds the prefetcher gone and ends; no walk makes a call after
// that. A walk holds a strong reference to the NoluData only while it
// awaits one of its calls.
//
// Threading: `hint` is synchronous, never waits and may be called from any
// thread or task (it spawns onto the runtime). The seen sets are concurrent
// sets with atomic test-and-insert; the fetched-byte counters are relaxed
// atomics.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/vcs/ids.hpp"

namespace nolu::core {

class NoluData;
struct NoluConfig;

// Target of the walks' events.
inline constexpr std::string_view kPrefetchLogTarget = "nolufs_core::prefetch";

struct PrefetchSettings {
  // The deepest level a walk lists (the hinted tree is level 0); none: no
  // limit.
  std::optional<std::uint64_t> max_depth;
  // Blob fetches in flight across all walks; 0 is taken as 1 (no permit
  // at all would leave every walk waiting forever).
  std::uint32_t concurrency = 8;
  // Fill of the blob cache's memory tier at which walks stop entering
  // subtrees; clamped into [0, 1].
  double fill_ratio = 0.8;

  // The configuration's prefetch depth, concurrency and fill ratio (the
  // enabled switch is the caller's: no prefetcher exists when it is off).
  [[nodiscard]] static PrefetchSettings from(const NoluConfig& config);
};

class Prefetcher : public std::enable_shared_from_this<Prefetcher> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // `blob_budget` is how many blob bytes the walk of one hint may fetch
  // before it starts nothing new (NoluData::blob_budget at construction).
  [[nodiscard]] static std::shared_ptr<Prefetcher> create(std::shared_ptr<NoluData> data, PrefetchSettings settings,
                                                          std::uint64_t blob_budget);
  Prefetcher(Private, std::shared_ptr<NoluData> data, PrefetchSettings settings, std::uint64_t blob_budget);
  // Cancels every walk still running.
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Starts a walk of `tree` unless the tree was hinted or walked before
  // (then only a trace event). Never waits, never fails.
  void hint(std::string org, std::string repo, const vcs::TreeOid& tree);

  // The fill of the blob cache's memory tier: usage / capacity, 1.0 at
  // capacity 0.
  [[nodiscard]] double blob_cache_fill() const;

  [[nodiscard]] std::uint64_t blob_budget() const noexcept { return blob_budget_; }
  [[nodiscard]] const PrefetchSettings& settings() const noexcept { return settings_; }
  // Walks of hints still running (diagnostics and tests).
  [[nodiscard]] std::size_t running_walks() const;

 private:
  struct Walk;
  friend struct Walk;
  class Room;

  // A hint's root walk forgets its handle as it ends.
  void forget(std::uint64_t id);

  std::shared_ptr<NoluData> data_;
  PrefetchSettings settings_;
  std::uint64_t blob_budget_;
  platform::ConcurrentSet<vcs::TreeOid> seen_trees_;
  platform::ConcurrentSet<vcs::BlobOid> seen_blobs_;
  platform::AsyncSemaphore fetch_permits_;
  platform::AsyncSemaphore listing_permits_;
  // Blob bytes whose fetches are under way (Room).
  std::atomic<std::uint64_t> in_flight_bytes_{0};

  // The root walk of every hint still running, cancelled by the destructor.
  mutable std::mutex walks_mu_;
  std::unordered_map<std::uint64_t, platform::JoinHandle<void>> walks_;  // guarded by walks_mu_
  std::uint64_t next_walk_ = 0;                                         // guarded by walks_mu_
};

}  // namespace nolu::core

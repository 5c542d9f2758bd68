#pragma once
// RealtimeWatcher: the record of one realtime watch of one repository (the
// change watched, the installation's generation, the handles of its two
// tasks) and the buffer of path hints the change-op task receives, keyed by
// operation id, until the evolog task drains them at a commit advance. The
// drain decides whether the advance can be applied selectively (only the
// hinted paths) or must reset the whole repository.
//
// No lock of its own: the record lives in the layer's watcher map and is
// touched only under its entry's shard lock (realtime.cpp). Destroying it
// cancels both tasks (dropping a JoinHandle alone does not).
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu/vcs/ids.hpp"

namespace nolu::core {

// One path hint of an operation, as the service sent it (repository
// relative, not rewritten).
struct Invalidation {
  std::string path;
  bool recursive = false;
  friend bool operator==(const Invalidation&, const Invalidation&) = default;
};

// What a drain tells the evolog task: `full` when the hints cannot be
// trusted for the drained range; otherwise each hinted path once (ascending
// byte order) with the OR of its hints' recursive flags. The map may be
// empty.
struct InvalidationOutcome {
  bool full = true;
  std::map<std::string, bool> paths;

  [[nodiscard]] static InvalidationOutcome make_full() { return {}; }
  [[nodiscard]] static InvalidationOutcome selective(std::map<std::string, bool> paths) {
    return InvalidationOutcome{false, std::move(paths)};
  }
  friend bool operator==(const InvalidationOutcome&, const InvalidationOutcome&) = default;
};

class RealtimeWatcher {
 public:
  // Hints beyond this many pending are not kept: the buffer degrades to a
  // full invalidation instead of growing.
  static constexpr std::uint64_t kMaxPendingHints = 8192;

  RealtimeWatcher(vcs::ChangeId change_id, std::uint64_t generation) noexcept
      : change_id_(change_id), generation_(generation) {}
  RealtimeWatcher(const RealtimeWatcher&) = delete;
  RealtimeWatcher& operator=(const RealtimeWatcher&) = delete;
  // Cancels the change-op task, then the evolog task.
  ~RealtimeWatcher();

  [[nodiscard]] const vcs::ChangeId& change_id() const noexcept { return change_id_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] std::uint64_t pending_count() const noexcept { return pending_count_; }
  [[nodiscard]] std::uint64_t drained_through_op_id() const noexcept { return drained_through_op_id_; }
  [[nodiscard]] std::uint64_t max_recorded_op_id() const noexcept { return max_recorded_op_id_; }
  [[nodiscard]] std::uint64_t lost_through_op_id() const noexcept { return lost_through_op_id_; }

  // Buffers `hints` under `op_id`, unless a drain already covered that id.
  // Overflowing the bound discards every pending hint (the new ones too)
  // and logs one warning; drains then answer full until one reaches the
  // highest op id recorded at the overflow.
  void record_invalidations(std::uint64_t op_id, std::vector<Invalidation> hints);
  // The hints of the operations through `op_id` will never arrive (the
  // stream starts after it, from a presentation whose bound may be lower):
  // drains answer full until one reaches it.
  void hints_missing_through(std::uint64_t op_id) noexcept {
    lost_through_op_id_ = std::max(lost_through_op_id_, op_id);
  }
  // Takes the hints at or below `bound`; later hints at or below it are
  // discarded on arrival. Full while degraded, or when the change-op stream
  // has not yet delivered every operation up to `bound`.
  [[nodiscard]] InvalidationOutcome drain_invalidations_through(std::uint64_t bound);
  // True while either handle is missing (installation under way), else
  // while neither task has ended.
  [[nodiscard]] bool is_alive() const noexcept;
  // Stores the two handles when (change_id, generation) name this watcher
  // and answers true; otherwise cancels both given tasks and answers false.
  bool install_tasks(const vcs::ChangeId& change_id, std::uint64_t generation,
                     platform::JoinHandle<void> change_ops_task, platform::JoinHandle<void> evolog_task);

 private:
  vcs::ChangeId change_id_;
  std::uint64_t generation_;
  std::optional<platform::JoinHandle<void>> change_ops_task_;
  std::optional<platform::JoinHandle<void>> evolog_task_;
  std::map<std::uint64_t, std::vector<Invalidation>> pending_;
  std::uint64_t pending_count_ = 0;
  std::uint64_t drained_through_op_id_ = 0;
  std::uint64_t max_recorded_op_id_ = 0;
  std::uint64_t lost_through_op_id_ = 0;
};

}  // namespace nolu::core

// The realtime watcher record and its hint buffer (realtime_watcher.hpp).
#include "nolu_ll/realtime_watcher.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "nolu/platform/log.hpp"
#include "nolu_ll/log_targets.hpp"

namespace nolu::core {

// Either handle may be empty: a watcher on which install_tasks never succeeded has no task to
// cancel.
RealtimeWatcher::~RealtimeWatcher() {
  if (change_ops_task_) change_ops_task_->cancel();
  if (evolog_task_) evolog_task_->cancel();
}

void RealtimeWatcher::record_invalidations(std::uint64_t op_id, std::vector<Invalidation> hints) {
  // Raised first and always: a drain must know the stream reached this id
  // even when its hints are discarded.
  max_recorded_op_id_ = std::max(max_recorded_op_id_, op_id);
  // A drain through 10 has already answered for operation 9, so hints for 9 arriving later are
  // dropped; keeping them would only fill the buffer.
  if (op_id <= drained_through_op_id_) return;
  pending_count_ += hints.size();
  // An operation id may be recorded more than once; its later hints are appended to the earlier
  // ones.
  std::vector<Invalidation>& slot = pending_[op_id];
  slot.insert(slot.end(), std::make_move_iterator(hints.begin()), std::make_move_iterator(hints.end()));
  // Exactly 8192 pending hints are still kept. With 8190 pending, 3 new ones make 8193 and the
  // whole buffer goes.
  if (pending_count_ <= kMaxPendingHints) return;
  pending_.clear();
  pending_count_ = 0;
  // The highest id seen, not op_id: the discarded hints may belong to later operations than the
  // one being recorded.
  lost_through_op_id_ = max_recorded_op_id_;
  log::emit(log::Level::Warn, kLLRealtimeWatcherTarget,
            "pending invalidation buffer overflowed; degrading to full invalidation until a drain covers the lost "
            "range",
            {log::field("change_id", change_id_.to_string()), log::field("lost_through_op_id", lost_through_op_id_)});
}

InvalidationOutcome RealtimeWatcher::drain_invalidations_through(std::uint64_t bound) {
  std::map<std::uint64_t, std::vector<Invalidation>> taken;
  // This bound also moves drained_through_op_id_ to the maximum, so hints recorded afterwards are
  // all dropped on arrival.
  if (bound == std::numeric_limits<std::uint64_t>::max()) {
    taken.swap(pending_);
  } else {
    // upper_bound gives the first key above the bound, so the bound's own hints are taken. node++
    // steps on before extract unlinks the node, which would otherwise invalidate the iterator.
    auto rest = pending_.upper_bound(bound);
    auto node = pending_.begin();
    while (node != rest) taken.insert(pending_.extract(node++));
  }
  // Done before any return below, so that pending_count_ stays the number of hints in pending_
  // even when the taken ones are thrown away by a full answer.
  for (const auto& [op_id, hints] : taken) pending_count_ -= hints.size();
  drained_through_op_id_ = std::max(drained_through_op_id_, bound);
  if (lost_through_op_id_ != 0) {
    // With a mark of 40, a drain through 30 answers full and keeps the mark; one through 40 clears
    // it but still answers full, as its own range holds the loss. Only the next can be selective.
    if (bound >= lost_through_op_id_) lost_through_op_id_ = 0;
    return InvalidationOutcome::make_full();
  }
  // The change-op stream has not delivered every operation up to the bound:
  // hints may be missing.
  if (max_recorded_op_id_ < bound) return InvalidationOutcome::make_full();
  std::map<std::string, bool> paths;
  for (auto& [op_id, hints] : taken) {
    for (Invalidation& hint : hints) {
      // try_emplace leaves hint.path unmoved when the path is already there. Hints for "src" with
      // false and then true end as one recursive entry.
      auto [slot, inserted] = paths.try_emplace(std::move(hint.path), hint.recursive);
      if (!inserted) slot->second = slot->second || hint.recursive;
    }
  }
  return InvalidationOutcome::selective(std::move(paths));
}

bool RealtimeWatcher::is_alive() const noexcept {
  if (!change_ops_task_ || !evolog_task_) return true;
  return !change_ops_task_->is_finished() && !evolog_task_->is_finished();
}

bool RealtimeWatcher::install_tasks(const vcs::ChangeId& change_id, std::uint64_t generation,
                                    platform::JoinHandle<void> change_ops_task, platform::JoinHandle<void> evolog_task) {
  if (generation != generation_ || change_id != change_id_) {
    change_ops_task.cancel();
    evolog_task.cancel();
    return false;
  }
  // A handle stored before is released without cancelling its task.
  change_ops_task_.emplace(std::move(change_ops_task));
  evolog_task_.emplace(std::move(evolog_task));
  return true;
}

}  // namespace nolu::core

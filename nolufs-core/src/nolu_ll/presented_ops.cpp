// The presentation's operation bound (presented_ops.hpp).
#include "nolu_ll/presented_ops.hpp"

#include <algorithm>

namespace nolu::core {

std::optional<PresentedOps::Presented> PresentedOps::presented(const platform::MutexGuard& /*held*/) const {
  return presented_;
}

bool PresentedOps::would_drop_ours(const platform::MutexGuard& /*held*/, const Presented& now) const {
  if (!presented_ || !presented_->local || now.local) return false;
  return !(now.exact && now.through_op_id >= presented_->through_op_id);
}

void PresentedOps::want_through(std::uint64_t op_id) noexcept {
  std::uint64_t now = wanted_.load(std::memory_order_relaxed);
  while (now < op_id && !wanted_.compare_exchange_weak(now, op_id, std::memory_order_relaxed)) {
  }
}

PresentedOps::Readiness PresentedOps::readiness(const platform::MutexGuard& /*held*/) const {
  if (!presented_) return Readiness::Unknown;
  if (behind_after_) return Readiness::Behind;
  if (!presented_->exact) return Readiness::Unconfirmed;
  return Readiness::Ready;
}

void PresentedOps::set_behind(std::optional<std::uint64_t> after) {
  behind_after_ = after;
  behind_hint_.store(after.has_value(), std::memory_order_relaxed);
}

void PresentedOps::set_presented(Presented now) {
  presented_ = now;
  confirmed_hint_.store(now.exact ? now.through_op_id : 0, std::memory_order_relaxed);
  local_hint_.store(now.local, std::memory_order_relaxed);
  unconfirmed_hint_.store(!now.exact, std::memory_order_relaxed);
}

void PresentedOps::present(const platform::MutexGuard& /*held*/, Presented now) {
  if (now.root == vcs::TreeOid{} && presented_ && presented_->commit == now.commit && !presented_->local) {
    now.root = presented_->root;
  }
  // An operation that landed right after the bound missing was the next
  // one: a commit with any later bound holds it (or it never landed, the
  // change having moved past the bound it was sent against).
  if (behind_after_ && now.through_op_id > *behind_after_) set_behind(std::nullopt);
  set_presented(now);
}

void PresentedOps::start(const platform::MutexGuard& /*held*/, Presented now) {
  set_behind(std::nullopt);
  set_presented(now);
  // Operations of an earlier presentation (another change, a repository
  // opened afresh) are nothing to wait for.
  wanted_.store(0, std::memory_order_relaxed);
}

void PresentedOps::caught_up(const platform::MutexGuard& /*held*/, std::uint64_t service_last_op_id) {
  if (behind_after_ && service_last_op_id <= *behind_after_) set_behind(std::nullopt);
  // Nothing past the change's last operation can be waited for.
  std::uint64_t wanted = wanted_.load(std::memory_order_relaxed);
  while (wanted > service_last_op_id &&
         !wanted_.compare_exchange_weak(wanted, service_last_op_id, std::memory_order_relaxed)) {
  }
  // The commit holds at least the bound presented, and the change no more
  // than its last operation: both are that operation.
  if (presented_ && !presented_->exact && presented_->through_op_id >= service_last_op_id) {
    Presented exact = *presented_;
    exact.through_op_id = service_last_op_id;
    exact.exact = true;
    set_presented(exact);
  }
}

void PresentedOps::confirm(const platform::MutexGuard& held, const vcs::CommitOid& commit,
                           std::uint64_t through_op_id) {
  // Ahead of the commit with operations of ours shown here: its own bound
  // is below what is presented.
  if (!presented_ || presented_->commit != commit || presented_->local) return;
  present(held, Presented{commit, through_op_id, true, presented_->root});
}

void PresentedOps::fall_behind(const platform::MutexGuard& /*held*/, std::uint64_t based_on) {
  // (An operation is only ever sent against an exact bound: see readiness.)
  if (presented_ && presented_->through_op_id > based_on) return;
  if (!behind_after_ || based_on < *behind_after_) set_behind(based_on);
}

void PresentedOps::expect_late(Clock::time_point until) noexcept {
  const Clock::rep wanted = until.time_since_epoch().count();
  Clock::rep now = late_until_.load(std::memory_order_relaxed);
  while (now < wanted && !late_until_.compare_exchange_weak(now, wanted, std::memory_order_relaxed)) {
  }
}

PresentedOps::Clock::time_point PresentedOps::settle_turn(Clock::duration spacing) noexcept {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep next = next_settle_.load(std::memory_order_relaxed);
  Clock::rep slot = 0;
  do {
    slot = std::max(now, next);
  } while (!next_settle_.compare_exchange_weak(next, slot + spacing.count(), std::memory_order_relaxed));
  return Clock::time_point(Clock::duration(slot));
}

bool PresentedOps::expects_late(Clock::time_point now) const noexcept {
  return now.time_since_epoch().count() < late_until_.load(std::memory_order_relaxed);
}

}  // namespace nolu::core

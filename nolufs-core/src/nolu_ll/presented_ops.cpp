// The presentation's operation bound (presented_ops.hpp).
#include "nolu_ll/presented_ops.hpp"

namespace nolu::core {

std::optional<PresentedOps::Presented> PresentedOps::presented(const platform::MutexGuard& /*held*/) const {
  return presented_;
}

PresentedOps::Readiness PresentedOps::readiness(const platform::MutexGuard& /*held*/) const {
  if (!presented_) return Readiness::Unknown;
  if (behind_after_) return Readiness::Behind;
  return Readiness::Ready;
}

void PresentedOps::present(const platform::MutexGuard& /*held*/, Presented now) {
  // An operation that landed right after the bound missing was the next
  // one: a commit with any later bound holds it (or it never landed, the
  // change having moved past the bound it was sent against).
  if (behind_after_ && now.through_op_id > *behind_after_) behind_after_.reset();
  presented_ = now;
}

void PresentedOps::start(const platform::MutexGuard& /*held*/, Presented now) {
  behind_after_.reset();
  presented_ = now;
}

void PresentedOps::caught_up(const platform::MutexGuard& /*held*/, std::uint64_t service_last_op_id) {
  if (behind_after_ && service_last_op_id <= *behind_after_) behind_after_.reset();
}

void PresentedOps::confirm(const platform::MutexGuard& held, const vcs::CommitOid& commit,
                           std::uint64_t through_op_id) {
  if (!presented_ || presented_->commit != commit) return;
  present(held, Presented{commit, through_op_id});
}

void PresentedOps::fall_behind(const platform::MutexGuard& /*held*/, std::uint64_t based_on) {
  if (presented_ && presented_->through_op_id > based_on) return;
  if (!behind_after_ || based_on < *behind_after_) behind_after_ = based_on;
}

void PresentedOps::expect_late(Clock::time_point until) noexcept {
  const Clock::rep wanted = until.time_since_epoch().count();
  Clock::rep now = late_until_.load(std::memory_order_relaxed);
  while (now < wanted && !late_until_.compare_exchange_weak(now, wanted, std::memory_order_relaxed)) {
  }
}

bool PresentedOps::expects_late(Clock::time_point now) const noexcept {
  return now.time_since_epoch().count() < late_until_.load(std::memory_order_relaxed);
}

}  // namespace nolu::core

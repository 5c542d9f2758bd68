#pragma once
// What one repository's presentation holds of its change at the service,
// and so what a change operation of ours may be sent against.
//
// The invariant first: `through_op_id` never counts an operation whose
// effect the presentation lacks. Every change operation is sent with it as
// the last operation its content, and the view it walked, are based on;
// the service applies the operation only when none came after that one.
// Were it to count another writer's operation that the presentation lacks,
// a publication built on the old content would pass that check and
// overwrite the other writer's change unseen. A bound too low costs at
// most one refusal and a catch-up.
//
// So the bound has this one owner and moves only together with what is
// presented, under the publication's `state`, by these steps alone:
//   present      a reset presents a commit, or our own operation is
//                recorded with the commit its snapshot made: the commit's
//                bound (its snapshot's, its evolution-log entry's; an
//                opening takes the change's last operation, as the service
//                reports it with the commit; a refresh that cannot tell
//                keeps the bound it had, which is lower);
//   confirm      the evolution log names the commit presented: its bound
//                becomes the exact one;
//   fall_behind  the service holds, or may hold, an operation of ours that
//                no presented commit holds: nothing is sent until a commit
//                past the bound is presented (the caller settles first).
// Nothing raises it ahead of a presentation or for a while: a snapshot of
// the change as it stands is sent against the change's own last operation,
// and the commit it makes brings its bound with the reset that presents it.
//
// Every method but the late-answer window requires the publication's
// `state` held (`held` is its guard); the record has no lock of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "nolu/platform/sync.hpp"
#include "nolu/vcs/ids.hpp"

namespace nolu::core {

class PresentedOps {
 public:
  using Clock = std::chrono::steady_clock;

  struct Presented {
    vcs::CommitOid commit{};
    // Every operation of the change up to this one has its effect in the
    // presentation.
    std::uint64_t through_op_id = 0;
    friend bool operator==(const Presented&, const Presented&) = default;
  };

  // Whether a change operation may be sent against the bound now.
  enum class Readiness : std::uint8_t {
    Ready,    // the bound describes what is presented, and nothing of ours is missing
    Unknown,  // nothing presented yet
    Behind,   // an operation of ours the presentation lacks
  };

  [[nodiscard]] std::optional<Presented> presented(const platform::MutexGuard& held) const;
  [[nodiscard]] Readiness readiness(const platform::MutexGuard& held) const;
  // The presentation shows `now`. A commit past what was missing ends
  // Behind.
  void present(const platform::MutexGuard& held, Presented now);
  // A fresh opening shows `now`: nothing of an earlier state is missing.
  void start(const platform::MutexGuard& held, Presented now);
  // The service holds nothing past what is presented (its change's last
  // operation is `service_last_op_id`): an operation of ours that was
  // missing never landed.
  void caught_up(const platform::MutexGuard& held, std::uint64_t service_last_op_id);
  // The evolution log's bound of `commit`; taken when that is the commit
  // presented, else nothing changes.
  void confirm(const platform::MutexGuard& held, const vcs::CommitOid& commit, std::uint64_t through_op_id);
  // The service holds, or may hold, an operation of ours sent against
  // `based_on` (so the one right after it); nothing when a commit past
  // that is presented already.
  void fall_behind(const platform::MutexGuard& held, std::uint64_t based_on);
  // An operation of ours may still land until `until` (its answer came
  // late or not at all): until then the change-op stream's operations past
  // the bound are presented by this process, rather than waited for. No
  // lock needed.
  void expect_late(Clock::time_point until) noexcept;
  [[nodiscard]] bool expects_late(Clock::time_point now) const noexcept;
  // One settle in the background at a time (realtime::schedule_settle):
  // true for the caller that may start one; end_settle when it is over.
  [[nodiscard]] bool begin_settle() noexcept { return !settling_.exchange(true, std::memory_order_acq_rel); }
  void end_settle() noexcept { settling_.store(false, std::memory_order_release); }

 private:
  std::optional<Presented> presented_;
  // The bound when an operation of ours went missing: a commit past it
  // holds the operation, or shows it never landed.
  std::optional<std::uint64_t> behind_after_;
  std::atomic<Clock::rep> late_until_{0};
  std::atomic<bool> settling_{false};
};

}  // namespace nolu::core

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
//                opening snapshots the change as it stands and takes that
//                commit's bound). A presentation whose commit's bound is
//                not known (an opening whose snapshot failed, a change
//                switch, a refresh to a commit it cannot tell the bound
//                of) keeps a bound below it and is unconfirmed: nothing is
//                sent against it until the change is settled or the
//                evolution log confirms the commit's own bound;
//   confirm      the evolution log names the commit presented: its bound
//                becomes the exact one;
//   land_here    an operation of ours the service applied right after the
//                bound (its answer names it), whose snapshot could not be
//                had: the presentation shows it through trees computed
//                here from the presented ones (tree_edit.hpp), and the
//                bound is that operation, exact. The commit lacks it
//                (`local`) until a commit holding it is presented; no reset
//                to a commit that lacks it may run meanwhile
//                (`would_drop_ours`), and a snapshot is owed;
//   fall_behind  the service holds, or may hold, an operation of ours that
//                no presented commit holds and that could not be shown
//                here: nothing is sent until a commit past the bound is
//                presented (the caller settles first).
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
    // Whether `through_op_id` is the commit's own bound; else it is only
    // below it (the commit may hold later operations, or the change may
    // hold operations no commit presented holds).
    bool exact = true;
    // The root tree presented; zero when not known.
    vcs::TreeOid root{};
    // Operations of ours through `through_op_id` that the commit lacks are
    // shown through trees computed here, rooted at `root`.
    bool local = false;
    friend bool operator==(const Presented&, const Presented&) = default;
  };

  // Whether a change operation may be sent against the bound now.
  enum class Readiness : std::uint8_t {
    Ready,        // the bound describes what is presented, and nothing of ours is missing
    Unknown,      // nothing presented yet
    Behind,       // an operation of ours the presentation lacks
    Unconfirmed,  // the presented commit's own bound is not known
  };

  [[nodiscard]] std::optional<Presented> presented(const platform::MutexGuard& held) const;
  [[nodiscard]] Readiness readiness(const platform::MutexGuard& held) const;
  // The presentation shows `now`. A commit past what was missing ends
  // Behind. A root not given is kept when the commit stays.
  void present(const platform::MutexGuard& held, Presented now);
  // Whether presenting `now` would show less than operations of ours the
  // presentation shows through trees computed here: a commit of the same
  // change that is not known to hold them. Such a reset must not run.
  [[nodiscard]] bool would_drop_ours(const platform::MutexGuard& held, const Presented& now) const;
  // A fresh opening shows `now`: nothing of an earlier state is missing.
  void start(const platform::MutexGuard& held, Presented now);
  // The service holds nothing past what is presented (its change's last
  // operation is `service_last_op_id`, at most the bound presented): an
  // operation of ours that was missing never landed, and an unconfirmed
  // bound is the commit's own.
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
  // The bound last presented, read without the lock by a task that only
  // decides whether to look closer (an operation the stream reported past
  // it); 0 while unconfirmed.
  [[nodiscard]] std::uint64_t confirmed_bound_hint() const noexcept {
    return confirmed_hint_.load(std::memory_order_relaxed);
  }
  // Whether the commit may not show what the presentation does, read
  // without the lock: an operation of ours the presentation lacks (Behind),
  // or operations of ours shown through trees computed here. A read of a
  // path against the commit would not show them.
  [[nodiscard]] bool behind_hint() const noexcept {
    return behind_hint_.load(std::memory_order_relaxed) || local_hint_.load(std::memory_order_relaxed);
  }
  // Whether the presented commit's own bound is not known (the commit may
  // lack operations the change holds), read without the lock.
  [[nodiscard]] bool unconfirmed_hint() const noexcept { return unconfirmed_hint_.load(std::memory_order_relaxed); }
  // Whether operations of ours are shown through trees computed here,
  // read without the lock.
  [[nodiscard]] bool local_hint() const noexcept { return local_hint_.load(std::memory_order_relaxed); }
  // Another writer's operation `op_id` is to be presented: a settle in the
  // background goes on until a presented bound holds it. No lock needed.
  void want_through(std::uint64_t op_id) noexcept;
  [[nodiscard]] std::uint64_t wanted_through() const noexcept { return wanted_.load(std::memory_order_relaxed); }
  // When the next settle may start, at least `spacing` after the one
  // before it (reserved for the caller). No lock needed.
  [[nodiscard]] Clock::time_point settle_turn(Clock::duration spacing) noexcept;
  // One settle in the background at a time (realtime::schedule_settle):
  // true for the caller that may start one; end_settle when it is over.
  [[nodiscard]] bool begin_settle() noexcept { return !settling_.exchange(true, std::memory_order_acq_rel); }
  void end_settle() noexcept { settling_.store(false, std::memory_order_release); }
  // A settle asked for whatever is presented by then, while one that may
  // find nothing to do was already under way: that one settles all the
  // same.
  void require_settle() noexcept { settle_required_.store(true, std::memory_order_release); }
  [[nodiscard]] bool take_settle_required() noexcept {
    return settle_required_.exchange(false, std::memory_order_acq_rel);
  }

 private:
  std::optional<Presented> presented_;
  // The bound when an operation of ours went missing: a commit past it
  // holds the operation, or shows it never landed.
  std::optional<std::uint64_t> behind_after_;
  std::atomic<Clock::rep> late_until_{0};
  std::atomic<std::uint64_t> confirmed_hint_{0};
  std::atomic<std::uint64_t> wanted_{0};
  std::atomic<Clock::rep> next_settle_{0};
  std::atomic<bool> behind_hint_{false};
  std::atomic<bool> local_hint_{false};
  std::atomic<bool> unconfirmed_hint_{false};
  // Keep the hints with presented_ and behind_after_.
  void set_presented(Presented now);
  void set_behind(std::optional<std::uint64_t> after);
  std::atomic<bool> settling_{false};
  std::atomic<bool> settle_required_{false};
};

}  // namespace nolu::core

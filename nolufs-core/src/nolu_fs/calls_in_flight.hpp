#pragma once
// The facade's calls that may change something at the service, counted
// while they run: their own tasks that outlive a cancelled caller (a
// publication, a removal, a move) hold a count too. close() waits for the
// count to reach zero before it publishes what is left and returns, so
// nothing of a call reaches the service after close() returned.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "nolu/platform/path_order.hpp"
#include "nolu/platform/path_order_wait.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::core {

class CallsInFlight {
 public:
  // One count, given back when destroyed. Movable; clone() takes another.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::move(other.owner_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    [[nodiscard]] Guard clone() const { return owner_ ? enter(owner_) : Guard(); }

   private:
    friend class CallsInFlight;
    explicit Guard(std::shared_ptr<CallsInFlight> owner) noexcept : owner_(std::move(owner)) {}
    void release() noexcept {
      if (std::shared_ptr<CallsInFlight> owner = std::move(owner_)) owner->leave();
    }
    std::shared_ptr<CallsInFlight> owner_;
  };

  [[nodiscard]] static Guard enter(const std::shared_ptr<CallsInFlight>& self) {
    self->count_.fetch_add(1, std::memory_order_acq_rel);
    return Guard(self);
  }

  // Returns once no call is counted (at once when none is).
  [[nodiscard]] platform::Task<void> idle() {
    while (true) {
      // Made before the count is read, so a last leave in between wakes us.
      auto waiter = idle_.waiter();
      if (count_.load(std::memory_order_acquire) == 0) co_return;
      co_await std::move(waiter).wait();
    }
  }

  [[nodiscard]] std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  void leave() noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) idle_.notify_all();
  }

  std::atomic<std::uint64_t> count_{0};
  platform::Notify idle_;
};

// What a facade call holds while it runs: its place in the order of calls
// by path (platform/path_order.hpp), taken when the call was made, and, for
// a call that may change something at the service, its count in flight
// (close() waits for it). A later call on a path it claims (the caller's
// next one, after cancelling this one too, and any read of it) waits for
// this one's end and never lands, or reads, before it. Shared by the call
// and the tasks it starts that outlive a cancelled caller; released when
// the last of them lets go. An empty guard orders nothing.
class CallGuard {
 public:
  CallGuard() = default;
  CallGuard(CallsInFlight::Guard count, platform::PathOrder::Place place)
      : held_(std::make_shared<Held>(Held{std::move(count), std::move(place)})) {}

  // Another holder of the same call, for a task that outlives its caller.
  [[nodiscard]] CallGuard share() const { return *this; }

  // Whether the call's turn has come: nothing it conflicts with comes first.
  [[nodiscard]] bool ready() const noexcept { return !held_ || held_->place.ready(); }
  // Returns once it has.
  [[nodiscard]] platform::Task<void> turn() const {
    if (held_) co_await platform::wait_until_ready(held_->place);
  }
  // Adds `claim` to a call under way (a walk met a link; a write makes a
  // directory), and returns once the call may go on: a changer waits there
  // for the calls it must come after; a reader that met one goes behind
  // it, waits, and answers true: what it looked at since it began must be
  // looked at again.
  [[nodiscard]] platform::Task<bool> claim(platform::PathClaim claim) const {
    if (!held_) co_return false;
    const platform::PathOrder::Added added = held_->place.add(std::move(claim));
    if (added == platform::PathOrder::Added::kept) co_return false;
    co_await platform::wait_until_ready(held_->place);
    co_return added == platform::PathOrder::Added::requeued;
  }

 private:
  struct Held {
    CallsInFlight::Guard count;
    platform::PathOrder::Place place;
  };
  std::shared_ptr<Held> held_;
};

}  // namespace nolu::core

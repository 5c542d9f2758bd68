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

#include "nolu/platform/keyed_rw_lock.hpp"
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

// What a facade call that may change something at the service holds while
// it runs: its count in flight (close() waits for it), and the exclusive
// locks of the paths it changes, so that a later call on the same path (the
// caller's next one, after cancelling this one too, and any read of it)
// waits for this one's end and never lands, or reads, before it. Shared by the call and the tasks it starts that
// outlive a cancelled caller; released when the last of them lets go.
class CallGuard {
 public:
  CallGuard() = default;
  CallGuard(CallsInFlight::Guard count, std::vector<platform::KeyedRwGuard> paths)
      : held_(std::make_shared<Held>(Held{std::move(count), std::move(paths)})) {}

  // Another holder of the same call, for a task that outlives its caller.
  [[nodiscard]] CallGuard share() const { return *this; }

 private:
  struct Held {
    CallsInFlight::Guard count;
    std::vector<platform::KeyedRwGuard> paths;
  };
  std::shared_ptr<Held> held_;
};

}  // namespace nolu::core

#pragma once
// Waiting for a place in a path order (path_order.hpp) to be ready, from a
// task of the runtime.
#include <memory>
#include <utility>

#include "nolu/platform/path_order.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::platform {

// Returns once `place` is ready (at once when it is). The place must stay
// alive while this waits. Cancellation-safe: a cancelled wait leaves the
// place as it was, for its owner to keep or release.
[[nodiscard]] inline Task<void> wait_until_ready(const PathOrder::Place& place) {
  struct Woken final : PathOrder::Waker {
    Notify notify;
    void wake() noexcept override { notify.notify_all(); }
  };
  auto woken = std::make_shared<Woken>();
  while (true) {
    // Made before the place is asked, so a wake in between is not lost.
    auto waiter = woken->notify.waiter();
    if (!place.wake_when_ready(woken)) co_return;
    co_await std::move(waiter).wait();
  }
}

}  // namespace nolu::platform

#include "watcher/watch_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <utility>
#include <variant>

namespace nolu::py {

WatchStream::WatchStream(core::NoluVfsWatcher watcher) noexcept : watcher_(std::move(watcher)) {}

platform::Task<std::optional<core::WatchEvent>> WatchStream::next() {
  using namespace asio::experimental::awaitable_operators;
  platform::MutexGuard reading = co_await reading_.lock();
  if (watcher_.closed) co_return std::nullopt;
  for (;;) {
    // Registered before the flag is read, so a close in between still wakes.
    auto woken = wake_.waiter();
    if (closing_.load(std::memory_order_acquire)) co_return std::nullopt;
    auto received = watcher_.receiver.try_recv();
    if (!received) {
      // Whichever completes first wins; the other is cancelled, and a
      // cancelled receive has taken nothing.
      // When both fail (this task was cancelled), the first failure is
      // rethrown as itself, so the cancellation stays one.
      std::optional<std::variant<Result<core::WatchEvent, platform::BroadcastError>, std::monostate>> first;
      std::exception_ptr failure;
      try {
        first.emplace(co_await (watcher_.receiver.recv() || std::move(woken).wait()));
      } catch (const asio::multiple_exceptions& e) {
        failure = e.first_exception();
      }
      if (failure) std::rethrow_exception(failure);
      if (first->index() == 1) co_return std::nullopt;
      received.emplace(std::move(std::get<0>(*first)));
    }
    if (*received) co_return std::move(**received);
    // Fell behind: the lost events are not reported; go on with the oldest
    // still held.
    if (std::holds_alternative<platform::Lagged>(received->error())) continue;
    co_return std::nullopt;  // the channel ended
  }
}

platform::Task<void> WatchStream::close() {
  closing_.store(true, std::memory_order_release);
  wake_.notify_all();
  platform::MutexGuard reading = co_await reading_.lock();
  watcher_.closed = true;
}

}  // namespace nolu::py

#pragma once
// The asyncio side of an awaitable method: the future created on the
// running loop, and the signal its done-callback gives the task when the
// future is cancelled.
#include <memory>
#include <mutex>
#include <optional>

#include "binding/error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "bridge/delivery.hpp"
#include "nolu/platform/runtime.hpp"

namespace nolu::py {

// Cancels the task of a future that was cancelled. The future's
// done-callback calls `cancel`, the spawner `attach`es the task; either may
// come first. Thread-safe.
class CancelSignal {
 public:
  void attach(platform::JoinHandle<void> task);
  void cancel();
  [[nodiscard]] bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  std::optional<platform::JoinHandle<void>> task_;
  bool cancelled_ = false;
};

struct PendingCall {
  Ref future;          // what the method returns
  FutureRefs target;   // what the task delivers to
  std::shared_ptr<CancelSignal> signal;
};

// Under the interpreter lock: the running loop (asyncio's RuntimeError when
// none runs) and its channel, a future created on the loop, and a
// done-callback on it that cancels the task once the future is cancelled.
[[nodiscard]] PyResult<PendingCall> open_pending_call();

}  // namespace nolu::py

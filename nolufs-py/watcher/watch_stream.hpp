#pragma once
// What a Python watcher object reads from: one subscription to the
// filesystem's watch events, served to one reader at a time. Python-free;
// the watcher's tasks share it.
#include <atomic>
#include <optional>

#include "nolu/platform/channel.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_ll/cache.hpp"

namespace nolu::py {

class WatchStream {
 public:
  explicit WatchStream(core::NoluVfsWatcher watcher) noexcept;

  // The next event in publication order, or nothing once the stream is
  // closed or the channel has ended (its publisher is gone). Calls are
  // served one after another, each event going to exactly one of them. A
  // reader that fell behind the channel's capacity continues, without
  // error, with the oldest event still held. The stream must outlive the
  // task.
  [[nodiscard]] platform::Task<std::optional<core::WatchEvent>> next();

  // Wakes the pending `next` (which yields nothing; an event it already
  // took is still delivered), then marks the stream closed: every later
  // `next` yields nothing at once. Never waits for an event. Idempotent.
  [[nodiscard]] platform::Task<void> close();

 private:
  platform::AsyncMutex reading_;
  core::NoluVfsWatcher watcher_;  // under reading_
  std::atomic<bool> closing_{false};
  platform::Notify wake_;
};

}  // namespace nolu::py

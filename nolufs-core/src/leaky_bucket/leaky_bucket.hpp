#pragma once
// A once-started periodic task with a stop signal: its task calls a callback
// once per tick until the callback answers Break. The first tick is due at
// once; later ticks fall on whole periods after it, and ticks missed while a
// callback ran long are skipped, not made up. Callbacks never overlap: the
// next tick is awaited only after the previous callback's result.
//
// Dropping the LeakyBucket cancels its task (at the task's next suspension).
// The callback runs on the task; it should hold only weak references to
// what it serves and answer Break once that is gone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "nolu/platform/runtime.hpp"
#include "nolu/platform/task.hpp"
#include "types/task_spawner.hpp"

namespace nolu::core {

inline constexpr std::string_view kLeakyBucketLogTarget = "nolufs_core::leaky_bucket";

enum class TickControl : std::uint8_t { Continue, Break };

// Called once per tick, without arguments.
using TickCallback = std::function<platform::Task<TickControl>()>;

class LeakyBucket {
 public:
  LeakyBucket() = default;
  LeakyBucket(const LeakyBucket&) = delete;
  LeakyBucket& operator=(const LeakyBucket&) = delete;
  ~LeakyBucket();

  // Starts the ticker task through `spawner`. A bucket starts once: a second
  // call (whether or not the first task still runs) logs a warning and drops
  // `callback`. A period below 1 ms counts as 1 ms. Any thread; the lock it
  // takes is held only for the check and the spawn.
  void start(std::chrono::steady_clock::duration period, const TaskSpawner& spawner, TickCallback callback);

  // Whether start() has run.
  [[nodiscard]] bool started() const;
  // Whether the ticker task has ended (the callback answered Break, or it
  // was cancelled); false before start().
  [[nodiscard]] bool finished() const;

 private:
  mutable std::mutex mu_;
  std::optional<platform::JoinHandle<void>> task_;  // guarded by mu_
};

// The ticker task's body.
[[nodiscard]] platform::Task<void> tick_loop(std::chrono::steady_clock::duration period, TickCallback callback);

}  // namespace nolu::core

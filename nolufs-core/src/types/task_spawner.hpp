#pragma once
// How the core starts its background tasks (the write-back buffer's sweeper,
// the realtime watchers): a shared callable handed down from the facade
// builder, so an embedder or a test can decide where tasks run. Cheap to
// copy; copies call the same function. Needs the runtime (asio).
#include <functional>
#include <memory>
#include <utility>

#include "nolu/platform/runtime.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::core {

class TaskSpawner {
 public:
  // Starts `task` and returns its handle (through which the caller may
  // cancel it or ask whether it ended). `spawned_at` names the caller.
  using Fn = std::function<platform::JoinHandle<void>(platform::Task<void> task, platform::SourceLoc spawned_at)>;

  explicit TaskSpawner(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

  // The default: each task on its own strand of the process-wide runtime.
  [[nodiscard]] static TaskSpawner runtime() {
    return TaskSpawner([](platform::Task<void> task, platform::SourceLoc spawned_at) {
      return platform::spawn(std::move(task), spawned_at);
    });
  }

  platform::JoinHandle<void> operator()(platform::Task<void> task,
                                        platform::SourceLoc spawned_at = platform::SourceLoc::current()) const {
    return (*fn_)(std::move(task), spawned_at);
  }

 private:
  std::shared_ptr<const Fn> fn_;
};

}  // namespace nolu::core

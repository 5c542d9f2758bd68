#pragma once
// Dropping the last reference to a core object from a Python deallocator:
// its destruction can wait for tasks and locks, so it happens on the
// runtime's blocking pool, never under the interpreter lock.
#include <memory>
#include <utility>

#include "nolu/platform/runtime.hpp"

namespace nolu::py {

// Moves `last` into a job of the blocking pool, which drops it. The runtime
// exists: the object came from a task.
template <class T>
void release_on_blocking_pool(std::shared_ptr<T> last) {
  if (!last) return;
  // A child forked after the start has no thread to run the job, and the
  // object's state is shared with threads that stayed in the parent: it is
  // left as it is.
  if (platform::Runtime::inherited_by_fork()) {
    new std::shared_ptr<T>(std::move(last));  // NOLINT: deliberately leaked
    return;
  }
  platform::Runtime::get().post_blocking([held = std::move(last)]() mutable { held.reset(); });
}

}  // namespace nolu::py

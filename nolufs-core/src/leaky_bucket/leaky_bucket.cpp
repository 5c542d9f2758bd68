/*
 * Runs a callback periodically on one spawned task: start() hands the tick_loop coroutine to the
 * spawner and keeps its handle in task_, which the queries and the destructor use under the same
 * mutex.
 */
#include "leaky_bucket/leaky_bucket.hpp"

#include <algorithm>
#include <utility>

#include "nolu/platform/log.hpp"

namespace nolu::core {

LeakyBucket::~LeakyBucket() {
  std::lock_guard lock(mu_);
  if (task_) task_->cancel();
}

void LeakyBucket::start(std::chrono::steady_clock::duration period, const TaskSpawner& spawner,
                        TickCallback callback) {
  std::lock_guard lock(mu_);
  if (task_) {
    NOLU_LOG(log::Level::Warn, kLeakyBucketLogTarget, "LeakyBucket::start called twice; ignoring");
    return;
  }
  // A zero period would make the ticker spin.
  period = std::max<std::chrono::steady_clock::duration>(period, std::chrono::milliseconds(1));
  // The spawner runs with mu_ held, so it must not call back into this bucket: std::mutex is not
  // recursive.
  task_.emplace(spawner(tick_loop(period, std::move(callback))));
}

bool LeakyBucket::started() const {
  std::lock_guard lock(mu_);
  return task_.has_value();
}

bool LeakyBucket::finished() const {
  std::lock_guard lock(mu_);
  return task_ && task_->is_finished();
}

// Taking the callback by value keeps it in the coroutine frame across suspensions, independent of
// the bucket's lifetime.
platform::Task<void> tick_loop(std::chrono::steady_clock::duration period, TickCallback callback) {
  platform::Interval ticks(period);
  for (;;) {
    co_await ticks.tick();
    if (co_await callback() == TickControl::Break) {
      NOLU_LOG(log::Level::Trace, kLeakyBucketLogTarget, "LeakyBucket: callback signalled Break, exiting");
      co_return;
    }
  }
}

}  // namespace nolu::core

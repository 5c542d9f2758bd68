#pragma once
// Helpers for the runtime tests: run a task with a safety limit that turns a
// hang into a failure, wait for a condition, and observe frame destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "nolu/platform/runtime.hpp"

namespace nolu::platform::testing {

// Generous: only there to end a hung test, never to measure speed.
inline constexpr std::chrono::seconds kSafetyLimit{60};

// Joins `handle` from the test thread; aborts the test binary if the task
// never ends (its frames may reference the test's stack, so we cannot just
// return).
template <class T>
Result<T, JoinError> join_blocking(JoinHandle<T> handle) {
  std::promise<Result<T, JoinError>> promise;
  auto future = promise.get_future();
  spawn_detached([](JoinHandle<T> h, std::promise<Result<T, JoinError>> p) -> Task<void> {
    p.set_value(co_await h.join());
  }(std::move(handle), std::move(promise)));
  if (future.wait_for(kSafetyLimit) != std::future_status::ready) {
    std::fprintf(stderr, "test task did not finish within the safety limit\n");
    std::abort();
  }
  return future.get();
}

// Runs `task` on the runtime and waits for its outcome.
template <class T>
Result<T, JoinError> run(Task<T> task) {
  return join_blocking(spawn(std::move(task)));
}

// Polls `condition` from the test thread until it holds (or the safety limit).
inline bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Counts destructions, to see that a cancelled task's frames were unwound.
struct DropCounter {
  std::atomic<int>* count;
  explicit DropCounter(std::atomic<int>& c) : count(&c) {}
  DropCounter(const DropCounter&) = delete;
  DropCounter& operator=(const DropCounter&) = delete;
  ~DropCounter() { count->fetch_add(1); }
};

}  // namespace nolu::platform::testing

#pragma once
// Helpers for the runtime tests: run a task with a safety limit that turns a
// hang into a failure, wait for a condition, and observe frame destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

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

// The runtime's worker threads (nolu-rt-N) running now.
inline std::size_t worker_thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("nolu-rt-", 0) == 0 && name.size() > 8 &&
        name.find_first_not_of("0123456789", 8) == std::string::npos) {
      ++n;
    }
  }
  return n;
}

// Holds `count` workers at once: that many tasks, each keeping its worker
// until all of them run (the pool starts a worker when work finds none
// free, so this also brings that many up). Aborts if they never all run.
inline void hold_workers_at_once(std::size_t count) {
  struct Gate {
    std::mutex mu;
    std::condition_variable all_in;
    std::size_t arrived = 0;  // guarded by mu
  };
  auto gate = std::make_shared<Gate>();
  std::vector<JoinHandle<void>> held;
  for (std::size_t i = 0; i < count; ++i) {
    held.push_back(spawn([](std::shared_ptr<Gate> g, std::size_t n) -> Task<void> {
      std::unique_lock lock(g->mu);
      ++g->arrived;
      g->all_in.notify_all();
      if (!g->all_in.wait_for(lock, kSafetyLimit, [&] { return g->arrived >= n; })) std::abort();
      co_return;
    }(gate, count)));
  }
  for (auto& handle : held) static_cast<void>(join_blocking(std::move(handle)));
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

// A stand-in for another library's event loop (the gRPC completion
// queue's): a thread attached to the runtime that runs what is handed to
// it, each piece in an AttachedStep after which it runs what the piece
// posted (`run_posted_here`) or hands that to the workers. Never joined:
// a test that parks the runtime leaves it waiting for good.
class AttachedLoop {
 public:
  explicit AttachedLoop(bool run_posted_here) {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    std::thread([state = state_, here = run_posted_here, started = std::move(started)]() mutable {
      started.set_value(std::this_thread::get_id());
      Runtime::get().serve_attached([&] { serve(*state, here); });
    }).detach();
    id_ = id.get();
  }

  [[nodiscard]] std::thread::id id() const noexcept { return id_; }

  // Runs `f` on the loop's thread, in a step.
  void push(std::function<void()> f) {
    {
      std::lock_guard lock(state_->mu);
      state_->work.push_back(std::move(f));
    }
    state_->cv.notify_one();
  }

  // Suspends the calling task until the loop's thread resumes it, with a
  // dispatch to its strand (so the task goes on right there).
  Task<void> event() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          push([held] {
            auto executor = asio::get_associated_executor(*held);
            asio::dispatch(executor, std::move(*held));
          });
        },
        asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
  };

  static void serve(State& state, bool here) {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(state.mu);
        state.cv.wait(lock, [&] { return !state.work.empty(); });
        f = std::move(state.work.front());
        state.work.pop_front();
      }
      Runtime::AttachedStep step;
      f();
      step.run_posted(here);
    }
  }

  // Shared with the thread, which outlives the object.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread::id id_;
};

}  // namespace nolu::platform::testing

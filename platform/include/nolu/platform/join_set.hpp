#pragma once
// A set of owned tasks: every task still running when the set is destroyed
// is cancelled.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::platform {

namespace detail {
template <class>
struct ResultTraits : std::false_type {};
template <class V, class E>
struct ResultTraits<tl::expected<V, E>> : std::true_type {
  using value_type = V;
  using error_type = E;
};
}  // namespace detail

// What try_join_all() stops on: a task's own error, or a task that was
// cancelled or panicked.
template <class E>
using TryJoinError = std::variant<E, JoinError>;

template <class T = void>
class JoinSet {
 public:
  JoinSet() : state_(std::make_shared<State>()) {}
  JoinSet(JoinSet&& other) noexcept = default;
  JoinSet& operator=(JoinSet&& other) noexcept {
    if (this != &other) {
      cancel_all();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~JoinSet() { cancel_all(); }

  // Starts `task` on the runtime as a member of this set.
  void spawn(Task<T> task, SourceLoc loc = SourceLoc::current()) {
    auto control = std::make_shared<detail::TaskControl>(loc);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state_->mu);
      id = state_->next_id++;
      state_->running.emplace(id, control);
    }
    auto done = [state = state_, id](Result<T, JoinError>&& r) { state->finish(id, std::move(r)); };
    detail::launch(control, detail::run_task<T>(std::move(task), control, std::move(done)));
  }
  // Starts the task made by `f`, keeping `f` (and its captures) alive while it runs.
  template <detail::TaskFactory F>
  requires std::is_same_v<detail::task_value_t<F>, T>
  void spawn(F f, SourceLoc loc = SourceLoc::current()) { spawn(detail::call_owned(std::move(f)), loc); }

  // Tasks spawned and not yet returned by join_next().
  [[nodiscard]] std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->running.size() + state_->done.size();
  }
  [[nodiscard]] bool empty() const { return size() == 0; }

  // Requests cancellation of every running task (they still have to be
  // joined, or the set dropped, to be forgotten).
  void cancel_all() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::TaskControl>> running;
    {
      std::lock_guard lock(state_->mu);
      for (auto& [id, control] : state_->running) running.push_back(control);
    }
    for (auto& control : running) control->request_cancel();
  }

  // The outcome of the next task to finish, or nullopt if the set is empty.
  // The set must outlive the returned task.
  [[nodiscard]] Task<std::optional<Result<T, JoinError>>> join_next() {
    auto next = co_await next_impl(state_);
    if (!next) co_return std::nullopt;
    co_return std::move(next->second);
  }

  // Waits for every task; outcomes in spawn order.
  [[nodiscard]] Task<std::vector<Result<T, JoinError>>> join_all() {
    std::vector<std::pair<std::uint64_t, Result<T, JoinError>>> all;
    while (auto next = co_await next_impl(state_)) all.push_back(std::move(*next));
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Result<T, JoinError>> out;
    out.reserve(all.size());
    for (auto& [id, r] : all) out.push_back(std::move(r));
    co_return out;
  }

  // For tasks returning Result<V, E>: every value in spawn order, or the
  // first failure to arrive, in which case the remaining tasks are cancelled
  // and awaited before returning.
  template <class U = T>
  requires detail::ResultTraits<U>::value
      [[nodiscard]] Task<Result<std::conditional_t<std::is_void_v<typename detail::ResultTraits<U>::value_type>, void,
                                                   std::vector<typename detail::ResultTraits<U>::value_type>>,
                                TryJoinError<typename detail::ResultTraits<U>::error_type>>>
      try_join_all() {
    using V = typename detail::ResultTraits<U>::value_type;
    using E = typename detail::ResultTraits<U>::error_type;
    using Values = std::conditional_t<std::is_void_v<V>, std::monostate, V>;
    std::vector<std::pair<std::uint64_t, Values>> values;
    std::optional<TryJoinError<E>> failure;
    while (auto next = co_await next_impl(state_)) {
      auto& [id, outcome] = *next;
      if (!outcome) {
        failure.emplace(std::in_place_index<1>, std::move(outcome).error());
        break;
      }
      if (!*outcome) {
        failure.emplace(std::in_place_index<0>, std::move(*outcome).error());
        break;
      }
      if constexpr (std::is_void_v<V>)
        values.emplace_back(id, std::monostate{});
      else
        values.emplace_back(id, std::move(**outcome));
    }
    if (failure) {
      cancel_all();
      while (co_await next_impl(state_)) {
      }
      co_return make_unexpected(std::move(*failure));
    }
    if constexpr (std::is_void_v<V>) {
      co_return Result<void, TryJoinError<E>>();
    } else {
      std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<V> out;
      out.reserve(values.size());
      for (auto& [id, v] : values) out.push_back(std::move(v));
      co_return out;
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::uint64_t next_id = 0;                                              // guarded by mu
    std::map<std::uint64_t, std::shared_ptr<detail::TaskControl>> running;  // guarded by mu
    std::deque<std::pair<std::uint64_t, Result<T, JoinError>>> done;        // guarded by mu
    Notify finished;

    // Called by a member task when it ends (on its strand).
    void finish(std::uint64_t id, Result<T, JoinError>&& r) {
      {
        std::lock_guard lock(mu);
        running.erase(id);
        done.emplace_back(id, std::move(r));
      }
      finished.notify_all();
    }
  };

  static Task<std::optional<std::pair<std::uint64_t, Result<T, JoinError>>>> next_impl(std::shared_ptr<State> state) {
    for (;;) {
      // Registered before looking, so a task finishing in between still wakes us.
      auto waiter = state->finished.waiter();
      {
        std::lock_guard lock(state->mu);
        if (!state->done.empty()) {
          auto next = std::move(state->done.front());
          state->done.pop_front();
          co_return next;
        }
        if (state->running.empty()) co_return std::nullopt;
      }
      co_await std::move(waiter).wait();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace nolu::platform

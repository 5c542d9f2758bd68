#pragma once
// The awaitable method pattern: a method converts its arguments under the
// interpreter lock into a task that holds no Python object, and
// `spawn_awaitable` turns that task into an asyncio future on the running
// loop. The task runs on the process-wide runtime without the lock; its
// outcome is converted and set on the future on the loop's thread
// (bridge/delivery.hpp). Cancelling the future cancels the
// task at its next suspension point, and nothing is delivered for it.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "bridge/delivery.hpp"
#include "bridge/future.hpp"
#include "errors/error_desc.hpp"
#include "errors/raise.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::py {

// The RuntimeError of a task that threw: "internal nolu bug: task panicked:
// {what} (at {location})". Logged like the runtime's own panics.
[[nodiscard]] PyErrorDesc describe_panic(std::exception_ptr failure, platform::SourceLoc spawned_at);

namespace detail {

// Converts a value: `convert(T&&)` returns a new reference, or null with a
// Python error set. A void task delivers None.
template <class T, class Convert>
class ConvertedOutcome final : public Outcome {
 public:
  ConvertedOutcome(TaskResult<T> result, Convert convert) : result_(std::move(result)), convert_(std::move(convert)) {}

  Ref to_python(bool& is_error) override {
    if (!result_) {
      is_error = true;
      return make_exception(result_.error());
    }
    is_error = false;
    if constexpr (std::is_void_v<T>) {
      return Ref::borrow(Py_None);
    } else {
      return Ref::steal(convert_(std::move(*result_)));
    }
  }

 private:
  TaskResult<T> result_;
  Convert convert_;
};

struct NoConversion {};

template <class T, class Convert>
platform::Task<void> run_for_future(platform::Task<TaskResult<T>> work, FutureRefs target,
                                    std::shared_ptr<CancelSignal> signal, Convert convert,
                                    platform::SourceLoc spawned_at) {
  std::optional<TaskResult<T>> result;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      TaskResult<void> done = co_await std::move(work);
      result.emplace(std::move(done));
    } else {
      result.emplace(co_await std::move(work));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The cancellation of a cancelled future, or of every task as the
    // process exits, ends the task here; anything else thrown is a bug that
    // the caller sees as RuntimeError.
    if (signal->cancelled() || platform::Runtime::shutting_down()) std::rethrow_exception(failure);
    result.emplace(make_unexpected(describe_panic(failure, spawned_at)));
  }
  deliver(std::move(target), std::make_unique<ConvertedOutcome<T, Convert>>(std::move(*result), std::move(convert)));
}

}  // namespace detail

// Under the interpreter lock: a future on the running loop that `work`
// (spawned on the runtime) completes, its value made into Python by
// `convert` (T&& -> new reference, or null with an error set). With no
// running loop, asyncio's RuntimeError is raised and `work` never runs.
template <class T, class Convert>
[[nodiscard]] PyResult<PyObject*> spawn_awaitable(platform::Task<TaskResult<T>> work, Convert convert,
                                                  platform::SourceLoc loc = platform::SourceLoc::current()) {
  PendingCall call = NOLU_TRY(open_pending_call());
  auto runner = detail::run_for_future<T, Convert>(std::move(work), std::move(call.target), call.signal,
                                                   std::move(convert), loc);
  call.signal->attach(platform::spawn(std::move(runner), loc));
  return call.future.release();
}

// For tasks yielding nothing: the future's result is None.
[[nodiscard]] inline PyResult<PyObject*> spawn_awaitable(platform::Task<TaskResult<void>> work,
                                                         platform::SourceLoc loc = platform::SourceLoc::current()) {
  return spawn_awaitable<void>(std::move(work), detail::NoConversion{}, loc);
}

}  // namespace nolu::py

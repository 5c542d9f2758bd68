#pragma once
// The awaitable method pattern: a method converts its arguments under the
// interpreter lock into a task that holds no Python object (but a large
// immutable `bytes` content, released through `release_later`), and
// `spawn_awaitable` turns that task into an asyncio future on the running
// loop. The task runs on the process-wide runtime without the lock; its
// outcome is converted and set on the future on the loop's thread
// (bridge/delivery.hpp). Cancelling the future cancels the task at its next
// suspension point, and nothing is delivered for it.
//
// A method whose steps before its first wait are short and bounded (a path
// looked up, a request sent) may instead take them on the calling thread
// (`spawn_awaitable_here`): no worker is woken for them, and a task that
// needs no wait has its result set before the method returns. Anything that
// may compute for long (a listing, a script) stays on the runtime: those
// steps would hold the event loop.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/error.hpp"
#include "binding/gil.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "bridge/delivery.hpp"
#include "bridge/forked.hpp"
#include "bridge/future.hpp"
#include "errors/error_desc.hpp"
#include "errors/raise.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::py {

// Where an awaitable method's task takes its first steps.
enum class FirstSteps {
  runtime,  // on the runtime's workers
  here,     // on the calling thread, up to the task's first wait (see spawn_awaitable_here)
};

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

template <class T, class Convert>
[[nodiscard]] PyResult<PyObject*> start_awaitable(platform::Task<TaskResult<T>> work, Convert convert,
                                                  FirstSteps first, platform::SourceLoc loc) {
  NOLU_TRY_VOID(refuse_in_forked_child());
  PendingCall call = NOLU_TRY(open_pending_call());
  auto runner = run_for_future<T, Convert>(std::move(work), std::move(call.target), call.signal, std::move(convert),
                                           loc);
  if (first == FirstSteps::runtime) {
    call.signal->attach(platform::spawn(std::move(runner), loc));
    return call.future.release();
  }
  InlineDelivery inline_delivery(call.future.get());
  std::optional<platform::JoinHandle<void>> started;
  {
    // The steps touch no Python object; other Python threads (our delivery
    // thread among them) go on meanwhile.
    GilRelease unlocked;
    started.emplace(platform::spawn_here(std::move(runner), loc));
  }
  call.signal->attach(std::move(*started));
  inline_delivery.finish();
  return call.future.release();
}

}  // namespace detail

// Under the interpreter lock: a future on the running loop that `work`
// (spawned on the runtime) completes, its value made into Python by
// `convert` (T&& -> new reference, or null with an error set). With no
// running loop, asyncio's RuntimeError is raised and `work` never runs.
template <class T, class Convert>
[[nodiscard]] PyResult<PyObject*> spawn_awaitable(platform::Task<TaskResult<T>> work, Convert convert,
                                                  platform::SourceLoc loc = platform::SourceLoc::current()) {
  return detail::start_awaitable<T>(std::move(work), std::move(convert), FirstSteps::runtime, loc);
}

// For tasks yielding nothing: the future's result is None.
[[nodiscard]] inline PyResult<PyObject*> spawn_awaitable(platform::Task<TaskResult<void>> work,
                                                         platform::SourceLoc loc = platform::SourceLoc::current()) {
  return spawn_awaitable<void>(std::move(work), detail::NoConversion{}, loc);
}

// As spawn_awaitable, but the task's first steps run on the calling thread,
// without the interpreter lock, until the task first waits for something
// it cannot run here (a reply, a lock held elsewhere, a timer) or has run
// for 1 ms (a step under way still ends first); the rest is the runtime's.
// Only for work whose steps before its first wait are short and bounded:
// the caller is an event loop, held meanwhile.
template <class T, class Convert>
[[nodiscard]] PyResult<PyObject*> spawn_awaitable_here(platform::Task<TaskResult<T>> work, Convert convert,
                                                       platform::SourceLoc loc = platform::SourceLoc::current()) {
  return detail::start_awaitable<T>(std::move(work), std::move(convert), FirstSteps::here, loc);
}

[[nodiscard]] inline PyResult<PyObject*> spawn_awaitable_here(
    platform::Task<TaskResult<void>> work, platform::SourceLoc loc = platform::SourceLoc::current()) {
  return spawn_awaitable_here<void>(std::move(work), detail::NoConversion{}, loc);
}

}  // namespace nolu::py

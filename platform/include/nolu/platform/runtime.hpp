#pragma once
// The process-wide asynchronous runtime: a pool of worker threads that runs
// every task, an io_context thread for timers, a separate pool for blocking
// work, and the ways to start and await tasks (spawn, spawn_detached,
// block_on, spawn_blocking, sleep_for). See docs/platform.md for the
// threading and cancellation model.
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "nolu/platform/channel.hpp"
#include "nolu/platform/detail/scheduler.hpp"
#include "nolu/platform/fault.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::platform {

class Runtime {
 public:
  using Executor = detail::RuntimeExecutor;

  // The runtime, created on first use: up to a worker thread per CPU the
  // process may use (at least 2), the first started with it and the others
  // as work finds every started one busy, and the timer thread; the
  // blocking pool's threads start as blocking work needs them. It lives
  // until the process exits (stopped by shutdown() before that, if the
  // host asks).
  [[nodiscard]] static Runtime& get();

  // The worker pool's executor (for posting work and completions; tasks run
  // on per-task strands of it). Timers and other I/O objects made with it
  // live in the runtime's io_context.
  [[nodiscard]] Executor executor() noexcept { return Executor(pool_); }
  // Runs `job` (callable once, move-only allowed) on the blocking pool,
  // starting a thread of the pool first when every started one is taken and
  // fewer than blocking_threads() run. After shutdown() it is never run.
  template <class F>
  void post_blocking(F&& job) {
    blocking_job_posted();
    asio::post(blocking_, [this, job = std::forward<F>(job)]() mutable {
      BlockingJobEnd end{*this};
      job();
    });
  }
  // The most worker threads the runtime starts.
  [[nodiscard]] std::size_t worker_threads() const noexcept { return worker_count_; }
  // The most threads the blocking pool starts.
  [[nodiscard]] std::size_t blocking_threads() const noexcept { return blocking_count_; }
  // The blocking pool's threads started so far.
  [[nodiscard]] std::size_t blocking_threads_started() const noexcept;

  // Whether the calling thread is one of the runtime's worker threads, or a
  // thread running its task inside block_on (or spawn_here, or attached).
  [[nodiscard]] static bool in_runtime_thread() noexcept;

  // For a thread of another library's event loop that resumes our tasks
  // (the gRPC completion queue's): runs `serve` with the calling thread
  // attached to the workers, so an asio::dispatch from it to a task's
  // strand runs the step right there. `serve` brackets each piece of work
  // that may run steps in an AttachedStep; once shutdown parks the runtime,
  // making one parks the thread for good instead, and shutdown waits for
  // one under way to end.
  void serve_attached(const std::function<void()>& serve);
  // What the work posts to the workers meanwhile (a task it wakes, a task
  // it spawns) is kept: `run_posted` runs a few of those steps on this
  // thread, as a worker runs its slot, or hands them to the workers; what
  // is left when the step ends goes to the workers.
  class AttachedStep {
   public:
    AttachedStep();
    ~AttachedStep();
    AttachedStep(const AttachedStep&) = delete;
    AttachedStep& operator=(const AttachedStep&) = delete;

    // Runs the kept steps here (`here`: up to a few, and what they keep in
    // turn) or hands them to the workers.
    void run_posted(bool here);

   private:
    detail::LocalSteps local_;
  };

  // Stops the runtime for good, before the process tears its libraries down
  // (an interpreter-exit hook calls it). Does nothing unless started_here(),
  // or after the first call. Cancels every task, again and
  // again until none is left, `settled()` holds (what else must be quiet
  // first: calls of a client in flight) and the blocking pool is idle; then
  // parks every thread of the runtime between two steps, for good: nothing
  // runs on them afterwards, and what is posted later is never run (its
  // owners are leaked). Waits at most `bound` for the tasks to end (then
  // parks anyway, with a warning), and a little longer for the threads to
  // park. Call it from a thread outside the runtime. Returns whether every
  // task had ended and `settled()` held.
  static bool shutdown(std::chrono::steady_clock::duration bound, const std::function<bool()>& settled = {});
  // Whether shutdown() has begun.
  [[nodiscard]] static bool shutting_down() noexcept;
  // Whether this process started the runtime (a child forked after the
  // start inherits a copy without threads, which shutdown leaves alone).
  [[nodiscard]] static bool started_here() noexcept;
  // Whether this process is a child forked after its parent started the
  // runtime: its copy has no threads, so nothing posted to it would ever
  // run, and a new one cannot be started beside it.
  [[nodiscard]] static bool inherited_by_fork() noexcept;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  friend class detail::CallerQueue;

  Runtime();
  ~Runtime() = delete;  // never destroyed: see get()

  // Marks the end of a job posted by post_blocking, even one that throws.
  struct BlockingJobEnd {
    Runtime& runtime;
    ~BlockingJobEnd() { runtime.blocking_jobs_.fetch_sub(1, std::memory_order_acq_rel); }
  };
  // Counts a job about to be posted and starts a pool thread if none is
  // free for it. Any thread.
  void blocking_job_posted();
  // Starts one blocking-pool thread. Needs blocking_mu_ held.
  void start_blocking_thread();

  // Whether the blocking pool was seen idle (every started thread free,
  // nothing queued ahead) before `deadline`.
  [[nodiscard]] bool blocking_pool_idle(std::chrono::steady_clock::time_point deadline);
  // Stops the pool from growing and parks every started thread once it is
  // free; true if all parked before `deadline`.
  bool park_blocking_pool(std::chrono::steady_clock::time_point deadline);

  std::size_t worker_count_;
  std::size_t blocking_count_;
  // Jobs posted by post_blocking and not yet ended (queued or running).
  std::atomic<std::size_t> blocking_jobs_{0};
  // Pool threads started; written under blocking_mu_, read anywhere.
  std::atomic<std::size_t> blocking_started_{0};
  std::mutex blocking_mu_;
  bool blocking_closed_ = false;  // guarded by blocking_mu_: parked, grows no more
  // Owns the services of the runtime's executors (strands, timers) and runs
  // the timer reactor on its own thread; completions go to the workers.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  detail::WorkerPool pool_;
  asio::thread_pool blocking_;
  std::thread io_thread_;
};

// Why a task produced no value.
class JoinError {
 public:
  enum class Kind { Cancelled, Panicked };

  [[nodiscard]] static JoinError cancelled() { return JoinError(Kind::Cancelled, std::nullopt); }
  [[nodiscard]] static JoinError panicked(Fault fault) { return JoinError(Kind::Panicked, std::move(fault)); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  [[nodiscard]] bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
  // The internal fault describing a panic (a task that threw); null if cancelled.
  [[nodiscard]] const Fault* fault() const noexcept { return fault_ ? &*fault_ : nullptr; }
  // "task was cancelled" or the fault's text.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const JoinError& a, const JoinError& b) noexcept {
    return a.kind_ == b.kind_ && a.fault_ == b.fault_;
  }

 private:
  JoinError(Kind kind, std::optional<Fault> fault) : kind_(kind), fault_(std::move(fault)) {}
  Kind kind_;
  std::optional<Fault> fault_;
};

namespace detail {

class LiveTasks;

// An executor adapter that installs a task's own span stack around every
// step of the task, so log spans nest per task rather than per thread.
template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, std::shared_ptr<log::SpanStack> spans) noexcept
      : inner_(std::move(inner)), spans_(std::move(spans)) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), spans_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), spans_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(WithSpans<std::decay_t<F>>{spans_, std::forward<F>(f)});
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.spans_ == b.spans_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct WithSpans {
    std::shared_ptr<log::SpanStack> spans;
    F f;
    void operator()() {
      struct Restore {
        log::SpanStack* previous;
        ~Restore() { log::swap_current_span_stack(previous); }
      } restore{log::swap_current_span_stack(spans.get())};
      std::move(f)();
    }
  };

  Inner inner_;
  std::shared_ptr<log::SpanStack> spans_;
};

using TaskExecutor = SpanExecutor<asio::strand<RuntimeExecutor>>;

// The control block of one spawned task: its strand, span stack and
// cancellation signal. Shared by the task itself and its handle(s).
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  // A task on the worker pool.
  explicit TaskControl(SourceLoc spawned_at);
  // A task whose strand runs on `runs_on` (block_on's caller queue).
  TaskControl(SourceLoc spawned_at, RuntimeExecutor runs_on);
  TaskControl(const TaskControl&) = delete;
  TaskControl& operator=(const TaskControl&) = delete;
  ~TaskControl();

  [[nodiscard]] const TaskExecutor& executor() const noexcept { return executor_; }
  // The slot bound to the task's outermost operation. Only launch() uses it.
  [[nodiscard]] asio::cancellation_slot slot() noexcept { return signal_.slot(); }
  // Asks the task to stop: delivered on the task's strand, it aborts the
  // operation the task is suspended in. Thread-safe; idempotent.
  void request_cancel();
  [[nodiscard]] bool cancel_requested() const noexcept { return cancel_requested_.load(std::memory_order_acquire); }
  [[nodiscard]] bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  // Also takes the task off the runtime's list of live tasks.
  void mark_finished() noexcept;
  // Turns the exception a task ended with into a JoinError; anything but the
  // cancellation we asked for is a bug and is logged as such.
  [[nodiscard]] JoinError classify(std::exception_ptr e) const;

 private:
  TaskExecutor executor_;
  asio::cancellation_signal signal_;  // emitted only on the task's strand
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> finished_{false};
  SourceLoc spawned_at_;

  // The runtime's list of live tasks (launched, not finished), which
  // shutdown cancels: links guarded by that list's lock.
  friend class LiveTasks;
  TaskControl* live_prev_ = nullptr;
  TaskControl* live_next_ = nullptr;
  std::atomic<bool> live_{false};  // written under that lock
};

// Starts `runner` on the control's strand with its cancellation slot bound,
// and lists the task as live until it finishes.
void launch(std::shared_ptr<TaskControl> control, Task<void> runner);

// Asks every live task not yet asked to stop (shutdown).
void cancel_live_tasks();
// Tasks launched and not yet finished.
[[nodiscard]] std::size_t live_task_count() noexcept;

// Aborts with a clear message if called on a runtime worker thread.
void check_blocking_allowed(const char* what, SourceLoc loc);

// Runs `task` to completion and hands its outcome to `done` (called on the
// task's strand). Never throws.
template <class T, class Done>
Task<void> run_task(Task<T> task, std::shared_ptr<TaskControl> control, Done done) {
  std::optional<Result<T, JoinError>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      out.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.emplace(make_unexpected(control->classify(std::current_exception())));
  }
  control->mark_finished();
  done(std::move(*out));
}

template <class F>
using task_value_t = typename std::invoke_result_t<F>::value_type;

template <class F>
concept TaskFactory = requires(F f) {
  { f() } -> std::same_as<Task<task_value_t<F>>>;
};

// Keeps a coroutine-returning callable (and its captures) alive for as long
// as the coroutine runs: a lambda's captures live in the lambda object, not
// in the coroutine frame.
template <TaskFactory F>
Task<task_value_t<F>> call_owned(F f) {
  co_return co_await f();
}

}  // namespace detail

// The owner's view of a spawned task. Dropping it detaches the task (it runs
// on); wrap it in AbortOnDrop, or use a JoinSet, for tasks that should end
// with their owner.
template <class T = void>
class JoinHandle {
 public:
  // Made by spawn().
  JoinHandle(std::shared_ptr<detail::TaskControl> control, OneshotReceiver<Result<T, JoinError>> result)
      : control_(std::move(control)), result_(std::move(result)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  ~JoinHandle() = default;

  // Requests cancellation: the task is aborted at its next suspension point
  // (or at once if suspended), unwinding its frames and releasing what they
  // hold. Thread-safe.
  void cancel() const {
    if (control_) control_->request_cancel();
  }
  [[nodiscard]] bool is_finished() const noexcept { return control_ && control_->finished(); }

  // Waits for the task: its value, or JoinError (cancelled, or panicked
  // with the fault). The result can be taken once; a second join() reports
  // Cancelled. Cancelling the joining task does not cancel the joined one.
  [[nodiscard]] Task<Result<T, JoinError>> join() { return join_impl(std::move(result_)); }

 private:
  static Task<Result<T, JoinError>> join_impl(OneshotReceiver<Result<T, JoinError>> rx) {
    auto r = co_await std::move(rx).recv();
    // The task's frames were destroyed without finishing (runtime teardown).
    if (!r) co_return make_unexpected(JoinError::cancelled());
    co_return std::move(*r);
  }

  std::shared_ptr<detail::TaskControl> control_;
  OneshotReceiver<Result<T, JoinError>> result_;
};

// Starts `task` on the runtime, on its own strand.
template <class T>
[[nodiscard]] JoinHandle<T> spawn(Task<T> task, SourceLoc loc = SourceLoc::current()) {
  auto control = std::make_shared<detail::TaskControl>(loc);
  auto [tx, rx] = Oneshot<Result<T, JoinError>>::create();
  auto done = [tx = std::move(tx)](Result<T, JoinError>&& r) mutable { (void)std::move(tx).send(std::move(r)); };
  detail::launch(control, detail::run_task<T>(std::move(task), control, std::move(done)));
  return JoinHandle<T>(std::move(control), std::move(rx));
}

// Starts the task made by `f`, keeping `f` (and its captures) alive while it runs.
template <detail::TaskFactory F>
[[nodiscard]] JoinHandle<detail::task_value_t<F>> spawn(F f, SourceLoc loc = SourceLoc::current()) {
  return spawn(detail::call_owned(std::move(f)), loc);
}

// As spawn, for a task its spawner joins at once (a mutation that must run
// to its end whether or not the joiner is cancelled): the task starts where
// the spawner runs, once the spawner's step has returned. From a worker
// that is its slot anyway; from a thread running spawn_here's first steps,
// or an attached thread, that thread runs the task's first step instead of
// waking a worker for it.
template <class T>
[[nodiscard]] JoinHandle<T> spawn_for_join(Task<T> task, SourceLoc loc = SourceLoc::current()) {
  detail::NearLaunch near;
  return spawn(std::move(task), loc);
}

template <detail::TaskFactory F>
[[nodiscard]] JoinHandle<detail::task_value_t<F>> spawn_for_join(F f, SourceLoc loc = SourceLoc::current()) {
  return spawn_for_join(detail::call_owned(std::move(f)), loc);
}

// As spawn, from a thread outside the runtime (a Python host's event loop),
// but the calling thread runs the task's steps itself until the task waits
// for something it cannot run (a reply, a lock another task holds, a
// timer, a joined task), or until it has run for 1 ms without one
// (the step under way still ends first); from then on the task is the
// workers'. A task that needs no wait and little time has finished when
// this returns, without crossing a thread.
// The calling thread counts as a runtime thread meanwhile (block_on on it
// aborts). On a runtime thread it is spawn().
template <class T>
[[nodiscard]] JoinHandle<T> spawn_here(Task<T> task, SourceLoc loc = SourceLoc::current()) {
  if (Runtime::in_runtime_thread()) return spawn(std::move(task), loc);
  auto caller = detail::CallerQueue::create();
  auto control = std::make_shared<detail::TaskControl>(loc, caller->executor());
  auto [tx, rx] = Oneshot<Result<T, JoinError>>::create();
  auto done = [tx = std::move(tx)](Result<T, JoinError>&& r) mutable { (void)std::move(tx).send(std::move(r)); };
  detail::launch(control, detail::run_task<T>(std::move(task), control, std::move(done)));
  caller->run_until_idle();
  return JoinHandle<T>(std::move(control), std::move(rx));
}

// Starts a background task nobody joins. A panic is still logged. Such a
// task should hold only weak references to its owners.
void spawn_detached(Task<void> task, SourceLoc loc = SourceLoc::current());

template <detail::TaskFactory F>
requires std::is_void_v<detail::task_value_t<F>>
void spawn_detached(F f, SourceLoc loc = SourceLoc::current()) {
  spawn_detached(detail::call_owned(std::move(f)), loc);
}

// A JoinHandle that cancels its task when destroyed.
template <class T = void>
class AbortOnDrop {
 public:
  explicit AbortOnDrop(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_->cancel();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~AbortOnDrop() {
    if (handle_) handle_->cancel();
  }

  void cancel() const {
    if (handle_) handle_->cancel();
  }
  [[nodiscard]] bool is_finished() const noexcept { return handle_ && handle_->is_finished(); }
  [[nodiscard]] Task<Result<T, JoinError>> join() { return handle_->join(); }
  // Gives up ownership: the task is no longer cancelled on drop.
  [[nodiscard]] JoinHandle<T> release() && {
    JoinHandle<T> h = std::move(*handle_);
    handle_.reset();
    return h;
  }

 private:
  std::optional<JoinHandle<T>> handle_;
};

// Runs `task` and waits for it from a thread outside the runtime (tests,
// synchronous entry points). The calling thread runs the task's steps itself
// while it waits (it counts as a runtime thread meanwhile), so neither the
// start nor the result crosses threads; tasks it spawns run on the workers.
// Calling it on a runtime thread would deadlock, so that aborts with a
// message instead.
template <class T>
[[nodiscard]] Result<T, JoinError> try_block_on(Task<T> task, SourceLoc loc = SourceLoc::current()) {
  detail::check_blocking_allowed("block_on", loc);
  auto caller = detail::CallerQueue::create();
  auto control = std::make_shared<detail::TaskControl>(loc, caller->executor());
  std::optional<Result<T, JoinError>> out;
  detail::launch(control, detail::run_task<T>(std::move(task), control,
                                              [&out, queue = caller.get()](Result<T, JoinError>&& r) {
                                                out.emplace(std::move(r));
                                                queue->finish();
                                              }));
  caller->run();
  return std::move(*out);
}

namespace detail {
[[noreturn]] void block_on_panicked(const JoinError& error, SourceLoc loc);
}

// As try_block_on, for tasks that cannot fail: a panic in the task (a bug)
// aborts the process after logging it.
template <class T>
T block_on(Task<T> task, SourceLoc loc = SourceLoc::current()) {
  auto r = try_block_on(std::move(task), loc);
  if (!r) detail::block_on_panicked(r.error(), loc);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Suspends the calling task for `duration` (cancellable).
[[nodiscard]] Task<void> sleep_for(std::chrono::steady_clock::duration duration);
[[nodiscard]] Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);
// Lets other work run before continuing.
[[nodiscard]] Task<void> yield_now();

// A periodic timer whose missed ticks are skipped: after a late tick, the
// next one falls on the original schedule rather than bursting to catch up.
class Interval {
 public:
  // The first tick completes at once.
  explicit Interval(std::chrono::steady_clock::duration period);
  [[nodiscard]] Task<void> tick();
  [[nodiscard]] std::chrono::steady_clock::duration period() const noexcept { return period_; }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

namespace detail {
template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

template <class F>
struct BlockingInitiation {
  F f;

  template <class Handler>
  void operator()(Handler&& handler) {
    using R = std::invoke_result_t<F&>;
    auto resume_on = asio::get_associated_executor(handler, Runtime::get().executor());
    Runtime::get().post_blocking([f = std::move(f), handler = std::forward<Handler>(handler), resume_on]() mutable {
      BlockingOutcome<R> outcome;
      try {
        if constexpr (std::is_void_v<R>)
          f();
        else
          outcome.value.emplace(f());
      } catch (...) {
        outcome.error = std::current_exception();
      }
      asio::post(resume_on, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  }
};
}  // namespace detail

// Runs `f` on the blocking pool and resumes the calling task on the runtime
// with its result. The wait is not cancellable: `f` may borrow from the
// calling frame, so that frame stays alive until `f` returns; a cancellation
// requested meanwhile takes effect at the task's next suspension.
namespace detail {
template <class R, class Initiation>
Task<R> run_blocking(Initiation initiation) {
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BlockingOutcome<R>)>(
      std::move(initiation), asio::use_awaitable);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}
}  // namespace detail

template <class F>
[[nodiscard]] Task<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
  // Builds the initiation outside any co_await expression: g++ 12 destroys
  // resource-owning temporaries built inside one twice.
  return detail::run_blocking<R>(detail::BlockingInitiation<F>{std::move(f)});
}

namespace detail {
// A blocking initiation whose wait, when the task is cancelled, raises
// `stop` for the job to see. The flag is shared, so a cancellation that
// comes after the job has returned touches nothing that is gone.
template <class F>
struct StoppableBlockingInitiation {
  BlockingInitiation<F> inner;
  std::shared_ptr<std::atomic<bool>> stop;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([stop = stop](asio::cancellation_type) { stop->store(true, std::memory_order_relaxed); });
    }
    inner(std::forward<Handler>(handler));
  }
};
}  // namespace detail

// As spawn_blocking, for a job that polls `stop` and returns early once it
// is raised: cancelling the calling task raises it. The wait itself still
// lasts until `f` returns (it may borrow from the calling frame).
template <class F>
[[nodiscard]] Task<std::invoke_result_t<F>> spawn_blocking_stoppable(F f, std::shared_ptr<std::atomic<bool>> stop) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
  return detail::run_blocking<R>(
      detail::StoppableBlockingInitiation<F>{detail::BlockingInitiation<F>{std::move(f)}, std::move(stop)});
}

}  // namespace nolu::platform

#include "nolu/platform/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "nolu/platform/thread_hook.hpp"

namespace nolu::platform {

namespace {

constexpr const char* kTarget = "nolu::platform::runtime";

// The CPUs this process may run on (its affinity mask: taskset, a
// container's cpuset), which may be fewer than the machine has.
std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::thread::hardware_concurrency();
}

std::size_t worker_count() { return std::max<std::size_t>(2, usable_cpus()); }

// Blocking work (file I/O, HTTP calls through a blocking client) mostly
// waits, so the pool is wider than the CPU count.
std::size_t blocking_count() { return std::max<std::size_t>(16, 2 * usable_cpus()); }

// The signal mask of a blocking-pool thread: no asynchronous signals (they
// are the host process's to handle, as in asio's own pool threads), but the
// fatal synchronous ones stay deliverable: a fault blocked there would kill
// the process with no crash report.
sigset_t blocking_thread_mask() noexcept {
  sigset_t set;
  sigfillset(&set);
  for (int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&set, fatal);
  return set;
}

}  // namespace

Runtime::Runtime()
    : worker_count_(worker_count()),
      blocking_count_(blocking_count()),
      io_(1),
      keep_running_(io_.get_executor()),
      pool_(io_, worker_count_),
      // Created without threads of its own: our threads join it (attach), so
      // they run the thread-start hook and keep the fatal signals
      // deliverable (asio's own pool threads block every signal).
      blocking_(0) {
  // The threads inherit the mask they are created under. Like the runtime,
  // they are never joined.
  const sigset_t mask = blocking_thread_mask();
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, &mask, &previous);
  for (std::size_t i = 0; i < blocking_count_; ++i) {
    std::thread([this, i] {
      std::string name = fmt::format("nolu-rt-blk-{}", i);
      pthread_setname_np(pthread_self(), name.c_str());
      run_thread_start_hook();
      blocking_.attach();
    }).detach();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  io_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "nolu-rt-io");
    run_thread_start_hook();
    io_.run();
  });
}

Runtime& Runtime::get() {
  // Deliberately leaked: tasks may still be running while static objects are
  // destroyed at exit, and a Python host may never join our threads.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

bool Runtime::in_runtime_thread() noexcept { return detail::on_scheduler_thread(); }

std::string JoinError::to_string() const {
  if (fault_) return fault_->to_string();
  return "task was cancelled";
}

namespace detail {

RuntimeExecutor fallback_executor() { return Runtime::get().executor(); }

TaskControl::TaskControl(SourceLoc spawned_at) : TaskControl(spawned_at, Runtime::get().executor()) {}

TaskControl::TaskControl(SourceLoc spawned_at, RuntimeExecutor runs_on)
    : executor_(asio::make_strand(std::move(runs_on)), std::make_shared<log::SpanStack>()), spawned_at_(spawned_at) {}

void TaskControl::request_cancel() {
  if (cancel_requested_.exchange(true, std::memory_order_acq_rel)) return;
  if (finished()) return;
  // The signal and the slots it reaches are not thread-safe: emit on the
  // task's own strand, where the task's steps run.
  asio::post(executor_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

JoinError TaskControl::classify(std::exception_ptr e) const {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code() == asio::error::operation_aborted && cancel_requested()) return JoinError::cancelled();
    what = err.what();
  } catch (const std::exception& err) {
    what = err.what();
  } catch (...) {
  }
  NOLU_ERROR(kTarget, "task panicked", log::field("error", what), log::field("spawned_at", spawned_at_.to_string()));
  return JoinError::panicked(Fault::internal(fmt::format("task panicked: {}", what), spawned_at_));
}

void launch(std::shared_ptr<TaskControl> control, Task<void> runner) {
  // co_spawn dispatches the first step, which runs inline when the caller is
  // itself a runtime worker: the new task would start on the spawner's stack,
  // inside whatever the spawner holds, and chains of spawns would nest
  // without bound. Posting makes the task start in a handler of its own
  // strand, which also puts the slot installation on that strand. A
  // cancellation requested meanwhile is posted behind this, so it finds the
  // slot bound.
  TaskExecutor ex = control->executor();
  asio::post(ex, [control = std::move(control), runner = std::move(runner)]() mutable {
    TaskExecutor task_ex = control->executor();
    asio::cancellation_slot slot = control->slot();
    // The completion handler owns the control block, so the signal outlives
    // every frame of the task that refers to it.
    asio::co_spawn(task_ex, std::move(runner),
                   asio::bind_cancellation_slot(slot, [control = std::move(control)](std::exception_ptr e) {
                     // run_task catches everything; this is a last resort.
                     if (e) (void)control->classify(e);
                   }));
  });
}

void check_blocking_allowed(const char* what, SourceLoc loc) {
  if (!Runtime::in_runtime_thread()) return;
  NOLU_ERROR(kTarget, "blocking wait on a runtime thread", log::field("call", what), log::field("at", loc.to_string()));
  std::fprintf(stderr,
               "nolu: %s called on an async runtime thread at %s; it would deadlock. "
               "Await the task instead.\n",
               what, loc.to_string().c_str());
  std::abort();
}

void block_on_panicked(const JoinError& error, SourceLoc loc) {
  std::fprintf(stderr, "nolu: the task run by block_on at %s failed: %s\n", loc.to_string().c_str(),
               error.to_string().c_str());
  std::abort();
}

}  // namespace detail

void spawn_detached(Task<void> task, SourceLoc loc) {
  auto control = std::make_shared<detail::TaskControl>(loc);
  detail::launch(control, detail::run_task<void>(std::move(task), control, [](Result<void, JoinError>&&) {}));
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

Interval::Interval(std::chrono::steady_clock::duration period)
    : period_(std::max(period, std::chrono::steady_clock::duration(1))), next_(std::chrono::steady_clock::now()) {}

Task<void> Interval::tick() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    co_await sleep_until(next_);
    now = std::chrono::steady_clock::now();
  }
  const auto due = next_;
  next_ = due + period_;
  if (next_ <= now) {
    // Skip the ticks we missed, staying on the original schedule.
    next_ = due + ((now - due) / period_ + 1) * period_;
  }
}

}  // namespace nolu::platform

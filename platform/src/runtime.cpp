#include "nolu/platform/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "nolu/platform/thread_hook.hpp"

namespace nolu::platform {

namespace {

constexpr const char* kTarget = "nolu::platform::runtime";

// Kept steps an attached thread runs itself after a piece of its work, as a
// worker runs its slot (a woken joiner, a task it spawns), before the
// rest goes to the workers.
constexpr int kAttachedRuns = 3;

// How much longer than its bound shutdown waits for a thread to park.
constexpr std::chrono::milliseconds kParkGrace{500};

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
  io_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "nolu-rt-io");
    run_thread_start_hook();
    io_.run();
  });
}

void Runtime::blocking_job_posted() {
  const std::size_t jobs = blocking_jobs_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (jobs <= blocking_started_.load(std::memory_order_acquire)) return;
  // Every started thread may be taken: start one more, up to the bound. A
  // thread costs a stack and its start (a few hundred microseconds on a
  // virtual machine), so a process that never blocks starts none.
  std::lock_guard lock(blocking_mu_);
  if (blocking_closed_ || blocking_started_.load(std::memory_order_relaxed) >= blocking_count_) return;
  if (blocking_jobs_.load(std::memory_order_acquire) <= blocking_started_.load(std::memory_order_relaxed)) return;
  start_blocking_thread();
}

void Runtime::start_blocking_thread() {
  const std::size_t index = blocking_started_.load(std::memory_order_relaxed);
  // The thread inherits the mask it is created under. Like the runtime, it
  // is never joined.
  const sigset_t mask = blocking_thread_mask();
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, &mask, &previous);
  std::thread([this, index] {
    std::string name = fmt::format("nolu-rt-blk-{}", index);
    pthread_setname_np(pthread_self(), name.c_str());
    run_thread_start_hook();
    blocking_.attach();
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  blocking_started_.store(index + 1, std::memory_order_release);
}

std::size_t Runtime::blocking_threads_started() const noexcept {
  return blocking_started_.load(std::memory_order_acquire);
}

namespace {

// The runtime once started, for shutdown (which must not start one), and
// the process that started it.
std::atomic<Runtime*> g_started{nullptr};
std::atomic<pid_t> g_started_by{0};
std::atomic<bool> g_shutting_down{false};

// Where shut-down threads wait for good. Never destroyed: they wait on it
// while the process exits.
struct ParkingLot {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;  // guarded by mu
};

}  // namespace

Runtime& Runtime::get() {
  // Deliberately leaked: a Python host may never join our threads, and
  // shutdown() leaves them parked rather than ended.
  static Runtime* runtime = [] {
    auto* made = new Runtime();
    g_started_by.store(::getpid(), std::memory_order_relaxed);
    g_started.store(made, std::memory_order_release);
    return made;
  }();
  return *runtime;
}

bool Runtime::in_runtime_thread() noexcept { return detail::on_scheduler_thread(); }

void Runtime::serve_attached(const std::function<void()>& serve) { pool_.run_attached(serve); }

Runtime::AttachedStep::AttachedStep() : local_((Runtime::get().pool_.enter_attached_step(), Runtime::get().pool_), true) {}

Runtime::AttachedStep::~AttachedStep() {
  local_.hand_over();
  Runtime::get().pool_.leave_attached_step();
}

void Runtime::AttachedStep::run_posted(bool here) {
  if (here) {
    static_cast<void>(local_.run(kAttachedRuns));
  } else {
    local_.hand_over();
  }
}

bool Runtime::shutting_down() noexcept { return g_shutting_down.load(std::memory_order_acquire); }

bool Runtime::started_here() noexcept {
  return g_started.load(std::memory_order_acquire) != nullptr &&
         g_started_by.load(std::memory_order_relaxed) == ::getpid();
}

bool Runtime::inherited_by_fork() noexcept {
  return g_started.load(std::memory_order_acquire) != nullptr &&
         g_started_by.load(std::memory_order_relaxed) != ::getpid();
}

bool Runtime::blocking_pool_idle(std::chrono::steady_clock::time_point deadline) {
  // One job per thread, each holding its thread until all have arrived:
  // then no other job runs, and every job queued before them has ended.
  struct Barrier {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;  // guarded by mu
    bool released = false;    // guarded by mu
  };
  // Held while the barrier is posted, so that no thread starts between the
  // count and the posts: a job posted meanwhile waits for the lock, then
  // finds the threads taken and starts one of its own.
  std::unique_lock grow(blocking_mu_);
  const std::size_t started = blocking_started_.load(std::memory_order_relaxed);
  auto barrier = std::make_shared<Barrier>();
  for (std::size_t i = 0; i < started; ++i) {
    asio::post(blocking_, [barrier, started] {
      std::unique_lock lock(barrier->mu);
      if (barrier->released) return;
      if (++barrier->arrived == started) barrier->cv.notify_all();
      barrier->cv.wait(lock, [&] { return barrier->released; });
    });
  }
  grow.unlock();
  std::unique_lock lock(barrier->mu);
  const bool all = barrier->cv.wait_until(lock, deadline, [&] { return barrier->arrived == started; });
  barrier->released = true;
  barrier->cv.notify_all();
  return all;
}

bool Runtime::park_blocking_pool(std::chrono::steady_clock::time_point deadline) {
  static ParkingLot* lot = new ParkingLot;
  std::unique_lock grow(blocking_mu_);
  blocking_closed_ = true;
  const std::size_t started = blocking_started_.load(std::memory_order_relaxed);
  grow.unlock();
  for (std::size_t i = 0; i < started; ++i) {
    asio::post(blocking_, [] {
      std::unique_lock lock(lot->mu);
      ++lot->arrived;
      lot->cv.notify_all();
      for (;;) lot->cv.wait(lock);
    });
  }
  std::unique_lock lock(lot->mu);
  return lot->cv.wait_until(lock, deadline, [&] { return lot->arrived == started; });
}

bool Runtime::shutdown(std::chrono::steady_clock::duration bound, const std::function<bool()>& settled) {
  if (!started_here() || g_shutting_down.exchange(true, std::memory_order_acq_rel)) return true;
  Runtime* runtime = g_started.load(std::memory_order_acquire);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + bound;
  bool quiet = false;
  for (;;) {
    detail::cancel_live_tasks();
    // Tasks first: a task still running may post blocking work or calls.
    quiet = detail::live_task_count() == 0 && (!settled || settled()) && runtime->blocking_pool_idle(deadline) &&
            detail::live_task_count() == 0;
    if (quiet || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!quiet) {
    NOLU_WARN(kTarget, "runtime shutdown: work still running at the deadline, stopping anyway",
              log::field("live_tasks", static_cast<std::uint64_t>(detail::live_task_count())));
  }
  // Parking follows at once once everything is quiet; a step still running
  // past the bound gets a little more time to end.
  const auto park_deadline = std::max(deadline, std::chrono::steady_clock::now()) + kParkGrace;
  const bool workers = runtime->pool_.park(park_deadline);
  const bool blocking = runtime->park_blocking_pool(park_deadline);
  runtime->io_.stop();
  if (runtime->io_thread_.joinable()) runtime->io_thread_.join();
  if (!workers || !blocking) {
    NOLU_WARN(kTarget, "runtime shutdown: a thread did not stop in time", log::field("workers_parked", workers),
              log::field("blocking_parked", blocking));
  }
  return quiet;
}

std::string JoinError::to_string() const {
  if (fault_) return fault_->to_string();
  return "task was cancelled";
}

namespace detail {

// Every task launched and not yet finished, for shutdown to cancel. Sharded
// by the control's address, so tasks starting and ending on different
// threads rarely meet on one lock. Never destroyed, like the runtime.
class LiveTasks {
 public:
  static LiveTasks& get() {
    static auto* tasks = new LiveTasks();
    return *tasks;
  }

  void add(TaskControl& task) noexcept {
    Shard& shard = shard_of(task);
    std::lock_guard lock(shard.mu);
    task.live_prev_ = nullptr;
    task.live_next_ = shard.head;
    if (shard.head) shard.head->live_prev_ = &task;
    shard.head = &task;
    task.live_.store(true, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
  }

  void remove(TaskControl& task) noexcept {
    if (!task.live_.load(std::memory_order_acquire)) return;
    Shard& shard = shard_of(task);
    std::lock_guard lock(shard.mu);
    if (!task.live_.load(std::memory_order_relaxed)) return;
    if (task.live_prev_)
      task.live_prev_->live_next_ = task.live_next_;
    else
      shard.head = task.live_next_;
    if (task.live_next_) task.live_next_->live_prev_ = task.live_prev_;
    task.live_prev_ = task.live_next_ = nullptr;
    task.live_.store(false, std::memory_order_release);
    count_.fetch_sub(1, std::memory_order_release);
  }

  [[nodiscard]] std::size_t count() const noexcept { return count_.load(std::memory_order_acquire); }

  // The live tasks not yet asked to stop (one being destroyed is skipped).
  [[nodiscard]] std::vector<std::shared_ptr<TaskControl>> uncancelled() {
    std::vector<std::shared_ptr<TaskControl>> out;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      for (TaskControl* task = shard.head; task != nullptr; task = task->live_next_) {
        if (task->cancel_requested()) continue;
        if (auto held = task->weak_from_this().lock()) out.push_back(std::move(held));
      }
    }
    return out;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    TaskControl* head = nullptr;  // guarded by mu
  };

  Shard& shard_of(const TaskControl& task) noexcept {
    return shards_[(reinterpret_cast<std::uintptr_t>(&task) >> 6) % kShards];
  }

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> count_{0};
};

void cancel_live_tasks() {
  // Cancelled outside the list's locks: a cancellation posts to the task's strand.
  for (const auto& task : LiveTasks::get().uncancelled()) task->request_cancel();
}

std::size_t live_task_count() noexcept { return LiveTasks::get().count(); }

RuntimeExecutor fallback_executor() { return Runtime::get().executor(); }

TaskControl::TaskControl(SourceLoc spawned_at) : TaskControl(spawned_at, Runtime::get().executor()) {}

TaskControl::TaskControl(SourceLoc spawned_at, RuntimeExecutor runs_on)
    : executor_(asio::make_strand(std::move(runs_on)), std::make_shared<log::SpanStack>()), spawned_at_(spawned_at) {}

TaskControl::~TaskControl() {
  // A task whose frames went without finishing (never, short of teardown).
  LiveTasks::get().remove(*this);
}

void TaskControl::mark_finished() noexcept {
  finished_.store(true, std::memory_order_release);
  LiveTasks::get().remove(*this);
}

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
  LiveTasks::get().add(*control);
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

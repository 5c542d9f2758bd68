#include "nolu/platform/detail/scheduler.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "nolu/platform/runtime.hpp"
#include "nolu/platform/thread_hook.hpp"

namespace nolu::platform::detail {

namespace {

// How long a thread that ran out of operations polls for the next one
// before it sleeps (a worker only while work has been coming that soon). A wake-up through the kernel costs some 30 to 60 µs on
// the virtual machines we run on (the sleeper's vCPU halts); polling this
// long catches the next step of a chain of hand-offs (spawn and join, lock
// hand-off, a reply following a request) without one, and bounds what an
// idle runtime burns to one such poll after its last step.
constexpr std::chrono::microseconds kPollFor{50};
constexpr std::int64_t kPollForNs = std::chrono::nanoseconds(kPollFor).count();

// How long a spawn_here caller runs its task's steps before handing the
// task to the workers, if the task has not waited by then: a call that
// needs no wait is done in microseconds; one that computes for longer must
// not hold the caller's thread (an event loop, whose other coroutines wait
// meanwhile) with it. A step under way when the time is up still ends
// first.
constexpr std::chrono::microseconds kServeHereFor{1000};

// The scheduler whose operations the calling thread is running, if any, and
// for a pool worker, its own state.
thread_local const Scheduler* t_scheduler = nullptr;
thread_local void* t_worker = nullptr;
// The calling thread's kept steps, if it keeps any (LocalSteps), and
// whether the launch under way starts its task near (NearLaunch).
thread_local LocalSteps* t_local = nullptr;
thread_local bool t_near = false;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Polls until `ready()` holds or kPollFor has passed; true if it held.
template <class Ready>
bool poll_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kPollFor;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Marks the calling thread as running `scheduler`'s operations, and gives
// it the per-thread caches asio recycles handler and coroutine-frame blocks
// through (io_context's own threads have them; without, every coroutine
// frame and handler would go to malloc).
class SchedulerThread : private asio::detail::thread_context {
 public:
  explicit SchedulerThread(const Scheduler* scheduler)
      : previous_(std::exchange(t_scheduler, scheduler)), frame_(this, info_) {}
  SchedulerThread(const SchedulerThread&) = delete;
  SchedulerThread& operator=(const SchedulerThread&) = delete;
  ~SchedulerThread() { t_scheduler = previous_; }

 private:
  const Scheduler* previous_;
  asio::detail::thread_info_base info_;
  thread_call_stack::context frame_;
};

}  // namespace

bool on_scheduler_thread() noexcept { return t_scheduler != nullptr; }

NearLaunch::NearLaunch() noexcept : previous_(std::exchange(t_near, true)) {}
NearLaunch::~NearLaunch() { t_near = previous_; }

LocalSteps::LocalSteps(WorkerPool& pool, bool all) noexcept
    : pool_(pool), previous_(std::exchange(t_local, this)), all_(all) {}

LocalSteps::~LocalSteps() {
  t_local = previous_;
  hand_over();
}

bool LocalSteps::keep(Operation* op) noexcept {
  LocalSteps* local = t_local;
  if (local == nullptr || !(local->all_ || t_near)) return false;
  local->kept_.push(op);
  return true;
}

bool LocalSteps::run(int max) {
  bool ran = false;
  for (int i = 0; i < max; ++i) {
    Operation* op = kept_.pop();
    if (op == nullptr) break;
    ran = true;
    op->complete();
  }
  hand_over();
  return ran;
}

void LocalSteps::hand_over() noexcept {
  while (Operation* op = kept_.pop()) pool_.post_to_queue(op);
}

void* Operation::allocate(std::size_t size, std::size_t align) {
  return asio::detail::thread_info_base::allocate(asio::detail::thread_info_base::executor_function_tag(),
                                                  asio::detail::thread_context::top_of_thread_call_stack(), size,
                                                  align);
}

void Operation::deallocate(void* p, std::size_t size) noexcept {
  asio::detail::thread_info_base::deallocate(asio::detail::thread_info_base::executor_function_tag(),
                                             asio::detail::thread_context::top_of_thread_call_stack(), p, size);
}

void OperationQueue::push(Operation* op) noexcept {
  op->next = nullptr;
  if (tail_)
    tail_->next = op;
  else
    head_ = op;
  tail_ = op;
}

Operation* OperationQueue::pop() noexcept {
  Operation* op = head_;
  if (op) {
    head_ = op->next;
    if (!head_) tail_ = nullptr;
    op->next = nullptr;
  }
  return op;
}

OperationQueue OperationQueue::take() noexcept {
  OperationQueue all;
  std::swap(all.head_, head_);
  std::swap(all.tail_, tail_);
  return all;
}

// --- WorkerPool ------------------------------------------------------------------------

namespace {

// A slot operation waits this long for its worker before another worker
// may take it: long enough for the posting step to end in the common case
// (a lock hand-off or a channel send is a few hundred nanoseconds), short
// against the wake-up it saves.
constexpr std::chrono::microseconds kStealAfter{20};
constexpr std::int64_t kStealAfterNs = std::chrono::nanoseconds(kStealAfter).count();

// Slot operations a worker runs in a row before it serves the queue again,
// so two tasks handing a lock back and forth cannot starve it.
constexpr int kMaxSlotRuns = 3;

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WorkerPool::WorkerPool(asio::execution_context& context, std::size_t threads)
    : Scheduler(context), max_polling_(std::max<std::size_t>(1, threads / 4)) {
  workers_.reserve(threads);
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  {
    std::lock_guard lock(mu_);
    ++starting_;
  }
  static_cast<void>(start_worker(0));  // throws if the system refuses it a thread
  if (threads > 1) {
    // Inherits the creator's signal mask, and hands it on to the workers as
    // the creator would have.
    std::thread([this] { run_starter(); }).detach();
  }
}

// One worker at a time, each once asked: a burst of work asks again as each
// new worker finds more queued than it takes (run()).
void WorkerPool::run_starter() {
  std::unique_lock lock(mu_);
  while (started_ < workers_.size()) {
    starter_cv_.wait(lock, [&] { return start_wanted_ || parking_; });
    if (parking_) return;
    start_wanted_ = false;
    const std::size_t index = started_;
    ++starting_;
    lock.unlock();
    const bool started = start_worker(index);
    lock.lock();
    if (!started) {
      --starting_;
      return;
    }
  }
}

bool WorkerPool::want_worker_locked() noexcept {
  if (parking_ || start_wanted_ || starting_ != 0 || started_ == workers_.size()) return false;
  start_wanted_ = true;
  return true;
}

bool WorkerPool::want_worker_for_queue_locked() noexcept {
  // Each polling worker takes one queued operation.
  return queued_.load(std::memory_order_relaxed) > polling_ && want_worker_locked();
}

bool WorkerPool::start_worker(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    // Once parking, park() waits for the started ones only.
    if (parking_) return false;
    ++started_;
  }
  try {
    // Like the runtime, never joined: parked at exit instead.
    std::thread([this, index] {
      std::string name = fmt::format("nolu-rt-{}", index);
      pthread_setname_np(pthread_self(), name.c_str());
      run_thread_start_hook();
      run(*workers_[index]);
    }).detach();
  } catch (const std::system_error&) {
    // The system refused a thread: the pool runs with those it has, but
    // not with none.
    {
      std::lock_guard lock(mu_);
      --started_;
    }
    parked_cv_.notify_all();
    if (index == 0) throw;
    return false;
  }
  return true;
}

bool WorkerPool::running_in_this_thread() const noexcept { return t_scheduler == this; }

WorkerPool::Worker* WorkerPool::pop_sleeper_locked() noexcept {
  if (idle_.empty()) return nullptr;
  Worker* w = idle_.back();
  idle_.pop_back();
  w->woken = true;
  return w;
}

WorkerPool::Worker* WorkerPool::sleeper_for_queue_locked() noexcept {
  // Each polling worker takes one queued operation.
  return queued_.load(std::memory_order_relaxed) > polling_ ? pop_sleeper_locked() : nullptr;
}

void WorkerPool::post_to_queue(Operation* op) noexcept {
  Worker* wake = nullptr;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    queue_.push(op);
    queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    wake = sleeper_for_queue_locked();
    if (!wake) more = want_worker_for_queue_locked();
  }
  if (wake) wake->wake.notify_one();
  if (more) starter_cv_.notify_one();
}

void WorkerPool::post(Operation* op, bool continuation) noexcept {
  if (LocalSteps::keep(op)) return;
  Worker* self = running_in_this_thread() ? static_cast<Worker*>(t_worker) : nullptr;
  Worker* wake = nullptr;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    if (self && !continuation) {
      Operation* displaced = std::exchange(self->slot, op);
      self->slot_since = now_ns();
      if (displaced) {
        queue_.push(displaced);
        queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        wake = sleeper_for_queue_locked();
        if (!wake) more = want_worker_for_queue_locked();
      } else if (!watched_) {
        // Someone to take the slot over should the posting step run on.
        wake = pop_sleeper_locked();
        if (wake) {
          wake->watch = watched_ = true;
        } else {
          more = want_worker_locked();
        }
      }
    } else {
      queue_.push(op);
      queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      // A continuation is taken by the worker posting it once its step returns.
      if (!self) {
        wake = sleeper_for_queue_locked();
        if (!wake) more = want_worker_for_queue_locked();
      }
    }
  }
  if (wake) wake->wake.notify_one();
  if (more) starter_cv_.notify_one();
}

Operation* WorkerPool::next_locked(Worker& self, std::int64_t now) {
  if (self.slot && (self.slot_runs < kMaxSlotRuns || queue_.empty())) {
    ++self.slot_runs;
    self.slot_since = 0;
    return std::exchange(self.slot, nullptr);
  }
  self.slot_runs = 0;
  if (Operation* op = queue_.pop()) {
    queued_.store(queued_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return op;
  }
  for (auto& other : workers_) {
    if (other->slot && now - other->slot_since >= kStealAfterNs) {
      other->slot_since = 0;
      return std::exchange(other->slot, nullptr);
    }
  }
  return nullptr;
}

std::int64_t WorkerPool::slot_due_locked(const Worker& self) const noexcept {
  std::int64_t due = 0;
  for (const auto& other : workers_) {
    if (other.get() == &self || other->slot == nullptr) continue;
    const std::int64_t at = other->slot_since + kStealAfterNs;
    if (due == 0 || at < due) due = at;
  }
  return due;
}

bool WorkerPool::poll() const {
  return poll_until([this] { return queued_.load(std::memory_order_relaxed) != 0; });
}

void WorkerPool::run(Worker& self) {
  SchedulerThread marked(this);
  t_worker = &self;
  std::unique_lock lock(mu_);
  --starting_;
  // What was posted while this worker started and found no sleeper asked
  // for no other worker: more queued than this one takes, or another's
  // slot that nobody watches, starts the next.
  if (idle_.empty() &&
      (queued_.load(std::memory_order_relaxed) > polling_ + 1 || (!watched_ && slot_due_locked(self) != 0)) &&
      want_worker_locked()) {
    starter_cv_.notify_one();
  }
  bool watching = false;
  for (;;) {
    if (parking_) {
      ++parked_;
      parked_cv_.notify_all();
      // For good: the process is about to exit.
      for (;;) self.wake.wait(lock);
    }
    // A watcher that woke (its time up, or work posted to it) looks again.
    if (watching || self.watch) {
      watching = self.watch = false;
      watched_ = false;
    }
    const std::int64_t now = now_ns();
    if (Operation* op = next_locked(self, now)) {
      lock.unlock();
      op->complete();
      lock.lock();
      continue;
    }
    const std::int64_t due = watched_ ? 0 : slot_due_locked(self);
    if (due == 0 && self.spin && polling_ < max_polling_) {
      ++polling_;
      lock.unlock();
      self.spin = poll();
      lock.lock();
      --polling_;
      continue;
    }
    // Nothing to run: sleep on the idle stack, where whoever posts next
    // finds this worker. While another worker's slot holds an operation
    // (its step running on) and nobody else watches, sleep only until that
    // operation may be taken over.
    self.woken = false;
    idle_.push_back(&self);
    if (due == 0) {
      self.wake.wait(lock, [&] { return self.woken; });
      // Work that came within a poll's time: the next time, poll for it.
      if (!self.watch) self.spin = now_ns() - now < kPollForNs;
      continue;
    }
    watching = true;
    watched_ = true;
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::max(due, now)));
    if (!self.wake.wait_until(lock, deadline, [&] { return self.woken; })) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
    }
  }
}

void WorkerPool::run_attached(const std::function<void()>& serve) {
  SchedulerThread marked(this);
  serve();
}

void WorkerPool::enter_attached_step() {
  std::unique_lock lock(attached_mu_);
  // For good: the process is about to exit.
  if (attached_parking_) {
    for (;;) attached_cv_.wait(lock);
  }
  ++attached_steps_;
}

void WorkerPool::leave_attached_step() noexcept {
  std::lock_guard lock(attached_mu_);
  if (--attached_steps_ == 0 && attached_parking_) attached_cv_.notify_all();
}

bool WorkerPool::park(std::chrono::steady_clock::time_point deadline) {
  bool attached_stopped = false;
  {
    std::unique_lock lock(attached_mu_);
    attached_parking_ = true;
    attached_stopped = attached_cv_.wait_until(lock, deadline, [&] { return attached_steps_ == 0; });
  }
  std::unique_lock lock(mu_);
  parking_ = true;
  // Sleepers wake to park; pollers see the flag when their poll ends.
  for (Worker* w : idle_) {
    w->woken = true;
    w->wake.notify_one();
  }
  idle_.clear();
  starter_cv_.notify_all();
  return parked_cv_.wait_until(lock, deadline, [&] { return parked_ == started_; }) && attached_stopped;
}

// --- CallerQueue -----------------------------------------------------------------------

std::shared_ptr<CallerQueue> CallerQueue::create() {
  Runtime& runtime = Runtime::get();
  return std::make_shared<CallerQueue>(runtime.io_, runtime.pool_);
}

bool CallerQueue::running_in_this_thread() const noexcept {
  return t_scheduler == this || (closed_.load(std::memory_order_acquire) && pool_.running_in_this_thread());
}

void CallerQueue::post(Operation* op, bool continuation) noexcept {
  if (closed_.load(std::memory_order_acquire)) {
    pool_.post(op, continuation);
    return;
  }
  std::unique_lock lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) {
    lock.unlock();
    pool_.post(op, continuation);
    return;
  }
  queue_.push(op);
  queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (sleeping_) wake_.notify_one();
}

void CallerQueue::finish() noexcept {
  std::lock_guard lock(mu_);
  finished_ = true;
  if (sleeping_) wake_.notify_one();
}

bool CallerQueue::run_one(std::unique_lock<std::mutex>& lock) {
  Operation* op = queue_.pop();
  if (op == nullptr) return false;
  queued_.store(queued_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  lock.unlock();
  op->complete();
  lock.lock();
  return true;
}

void CallerQueue::run() {
  SchedulerThread marked(this);
  std::unique_lock lock(mu_);
  for (;;) {
    if (run_one(lock)) continue;
    if (finished_) break;
    lock.unlock();
    (void)poll_until([this] { return queued_.load(std::memory_order_relaxed) != 0; });
    lock.lock();
    if (!queue_.empty() || finished_) continue;
    sleeping_ = true;
    wake_.wait(lock, [&] { return !queue_.empty() || finished_; });
    sleeping_ = false;
  }
  close(lock);
}

void CallerQueue::run_until_idle() {
  SchedulerThread marked(this);
  LocalSteps near(pool_, false);
  const auto until = std::chrono::steady_clock::now() + kServeHereFor;
  std::unique_lock lock(mu_);
  for (;;) {
    // A task that goes on without waiting (a long listing, a script that
    // only computes) is handed to the workers once its time here is up:
    // the caller (an event loop) has its own work to get back to.
    if (std::chrono::steady_clock::now() >= until) break;
    if (run_one(lock)) continue;
    // A task started near runs its first step here; what it posts to its
    // own strand from then on is the workers'.
    lock.unlock();
    const bool ran = near.run(1);
    lock.lock();
    if (!ran && queue_.empty()) break;
  }
  close(lock);
}

void CallerQueue::close(std::unique_lock<std::mutex>& lock) {
  closed_.store(true, std::memory_order_release);
  OperationQueue rest = queue_.take();
  queued_.store(0, std::memory_order_relaxed);
  lock.unlock();
  while (Operation* op = rest.pop()) pool_.post(op, false);
}

}  // namespace nolu::platform::detail

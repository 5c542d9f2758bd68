#pragma once
// Where the runtime's steps run: the worker pool every spawned task runs on,
// the queue a block_on caller serves while it waits, and the asio executor
// that posts to either. See docs/platform.md ("Scheduling").
//
// asio's io_context hands a posted step to whichever worker has waited
// longest; on a virtual machine that worker's vCPU is usually halted, and
// waking it costs tens of microseconds per step. The pool here wakes the
// worker that went idle last, lets a worker that runs dry poll briefly
// before it sleeps, and lets block_on run its task on the waiting thread.
#include <asio/execution/allocator.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/mapping.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/execution_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nolu::platform::detail {

// Whether the calling thread is running a scheduler's operations: a worker,
// or a thread inside block_on.
[[nodiscard]] bool on_scheduler_thread() noexcept;

// While alive on the calling thread, marks the task launches made on it as
// started near: see spawn_for_join.
class NearLaunch {
 public:
  NearLaunch() noexcept;
  ~NearLaunch();
  NearLaunch(const NearLaunch&) = delete;
  NearLaunch& operator=(const NearLaunch&) = delete;

 private:
  bool previous_;
};

// One queued step: a type-erased function linked into a scheduler's queue.
class Operation {
 public:
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Runs the function and frees the operation.
  void complete() { complete_(this); }

  Operation* next = nullptr;  // guarded by the owning queue's mutex

 protected:
  using CompleteFn = void (*)(Operation*);
  explicit Operation(CompleteFn complete) noexcept : complete_(complete) {}
  ~Operation() = default;

  // asio's per-thread recycling of small blocks, which its own handlers use.
  [[nodiscard]] static void* allocate(std::size_t size, std::size_t align);
  static void deallocate(void* p, std::size_t size) noexcept;

 private:
  CompleteFn complete_;
};

template <class F>
class FunctionOperation final : public Operation {
 public:
  template <class G>
  [[nodiscard]] static Operation* make(G&& f) {
    void* memory = allocate(sizeof(FunctionOperation), alignof(FunctionOperation));
    try {
      return ::new (memory) FunctionOperation(std::forward<G>(f));
    } catch (...) {
      deallocate(memory, sizeof(FunctionOperation));
      throw;
    }
  }

 private:
  template <class G>
  explicit FunctionOperation(G&& f) : Operation(&do_complete), f_(std::forward<G>(f)) {}

  static void do_complete(Operation* base) {
    auto* self = static_cast<FunctionOperation*>(base);
    // The block goes back before the call, so the step can reuse it.
    F f(std::move(self->f_));
    self->~FunctionOperation();
    deallocate(self, sizeof(FunctionOperation));
    std::move(f)();
  }

  F f_;
};

// FIFO of operations. Not thread-safe: its owner's mutex guards it.
class OperationQueue {
 public:
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  void push(Operation* op) noexcept;
  [[nodiscard]] Operation* pop() noexcept;
  // Moves every operation out, leaving this queue empty.
  [[nodiscard]] OperationQueue take() noexcept;

 private:
  Operation* head_ = nullptr;
  Operation* tail_ = nullptr;
};

// Threads that run posted operations.
class Scheduler {
 public:
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Queues `op` (taking ownership). `continuation` marks a follow-up of the
  // step running on the calling thread, which that thread picks up itself
  // when the step ends. Thread-safe.
  virtual void post(Operation* op, bool continuation) noexcept = 0;
  // Whether the calling thread is one that runs this scheduler's operations.
  [[nodiscard]] virtual bool running_in_this_thread() const noexcept = 0;

  // The execution context that owns the services (strands, timers) of
  // executors targeting this scheduler: the runtime's I/O context.
  [[nodiscard]] asio::execution_context& context() const noexcept { return context_; }

 protected:
  explicit Scheduler(asio::execution_context& context) noexcept : context_(context) {}
  ~Scheduler() = default;

 private:
  asio::execution_context& context_;
};

// The asio executor of a Scheduler, with io_context's semantics: executing
// from one of the scheduler's own threads runs the function inline unless
// blocking.never was required (asio::post requires it; asio::dispatch does
// not). Outstanding work needs no tracking: the runtime never stops (its
// shutdown parks the threads rather than draining the queues).
class RuntimeExecutor {
 public:
  // `owner` keeps a scheduler with a lifetime of its own (a block_on
  // caller's queue) alive while the executor is; the pool needs none.
  explicit RuntimeExecutor(Scheduler& target, std::shared_ptr<void> owner = nullptr) noexcept
      : target_(&target), owner_(std::move(owner)) {}

  template <class F>
  void execute(F&& f) const {
    if (!(bits_ & kNever) && target_->running_in_this_thread()) {
      std::decay_t<F> local(std::forward<F>(f));
      std::move(local)();
      return;
    }
    target_->post(FunctionOperation<std::decay_t<F>>::make(std::forward<F>(f)), (bits_ & kContinuation) != 0);
  }

  [[nodiscard]] asio::execution_context& query(asio::execution::context_t) const noexcept {
    return target_->context();
  }
  [[nodiscard]] static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
    return asio::execution::mapping.thread;
  }
  [[nodiscard]] constexpr asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return (bits_ & kNever) ? asio::execution::blocking_t(asio::execution::blocking.never)
                            : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  [[nodiscard]] constexpr asio::execution::relationship_t query(asio::execution::relationship_t) const noexcept {
    return (bits_ & kContinuation) ? asio::execution::relationship_t(asio::execution::relationship.continuation)
                                   : asio::execution::relationship_t(asio::execution::relationship.fork);
  }
  [[nodiscard]] static constexpr asio::execution::outstanding_work_t query(
      asio::execution::outstanding_work_t) noexcept {
    return asio::execution::outstanding_work.tracked;
  }
  template <class A>
  [[nodiscard]] constexpr std::allocator<void> query(asio::execution::allocator_t<A>) const noexcept {
    return {};
  }

  [[nodiscard]] RuntimeExecutor require(asio::execution::blocking_t::never_t) const {
    return with(bits_ | kNever);
  }
  [[nodiscard]] RuntimeExecutor require(asio::execution::blocking_t::possibly_t) const {
    return with(bits_ & ~kNever);
  }
  [[nodiscard]] RuntimeExecutor require(asio::execution::relationship_t::continuation_t) const {
    return with(bits_ | kContinuation);
  }
  [[nodiscard]] RuntimeExecutor require(asio::execution::relationship_t::fork_t) const {
    return with(bits_ & ~kContinuation);
  }
  [[nodiscard]] RuntimeExecutor require(asio::execution::outstanding_work_t::tracked_t) const { return *this; }
  [[nodiscard]] RuntimeExecutor require(asio::execution::outstanding_work_t::untracked_t) const { return *this; }
  [[nodiscard]] RuntimeExecutor require(asio::execution::allocator_t<void>) const { return *this; }

  friend bool operator==(const RuntimeExecutor& a, const RuntimeExecutor& b) noexcept {
    return a.target_ == b.target_ && a.bits_ == b.bits_;
  }
  friend bool operator!=(const RuntimeExecutor& a, const RuntimeExecutor& b) noexcept { return !(a == b); }

 private:
  static constexpr unsigned kNever = 1;
  static constexpr unsigned kContinuation = 2;

  [[nodiscard]] RuntimeExecutor with(unsigned bits) const {
    RuntimeExecutor copy(*this);
    copy.bits_ = bits;
    return copy;
  }

  Scheduler* target_;
  std::shared_ptr<void> owner_;
  unsigned bits_ = 0;
};

// The runtime's workers. Operations posted from outside the pool wait in
// one FIFO queue; a post wakes the worker that went idle most recently (its
// vCPU is the likeliest to be awake, its caches the warmest). A worker that
// runs dry sleeps at once, since polling for the next step costs more CPU
// per isolated call than the wake-up it saves, unless work came within that polling
// time the last time it ran dry (a stream of calls one after another): then
// it polls, bounded, and stops once a poll finds nothing. A step posted by a worker (a task waking
// another: a lock hand-off, a join, a channel send) goes to that worker's
// slot and runs on it next, while what it touched is still in its cache;
// should the posting step run on, another worker takes it over once it has
// waited kStealAfter: one idle worker, the watcher, sleeps only until then.
class WorkerPool final : public Scheduler {
 public:
  // A pool of up to `threads` workers named "nolu-rt-N". The first starts
  // before it returns; each other one is started by a starter thread of
  // the pool's when work finds no worker free: an operation queued, or a
  // slot to watch, with every started worker busy. A thread start costs a
  // few hundred microseconds on a virtual machine and lands on its
  // creator's CPU there, so a program making a call at a time (and a
  // process's first connect, beside gRPC's own thread starts) runs on one
  // or two workers, and a burst of work grows the pool one worker at a
  // time. What is posted meanwhile waits in the queue for the first free
  // worker. Never destroyed: the runtime owning it is leaked (see
  // Runtime::get()).
  WorkerPool(asio::execution_context& context, std::size_t threads);

  void post(Operation* op, bool continuation) noexcept override;
  [[nodiscard]] bool running_in_this_thread() const noexcept override;

  // Makes every worker stop for good once its current step returns: it
  // takes nothing more, and whatever is queued or posted later stays
  // unrun. Attached threads stop likewise at their next step. Waits until
  // all have stopped (an attached thread: left its step) or `deadline` has
  // passed; true if all stopped. From a thread outside the pool. (Runtime
  // shutdown.)
  bool park(std::chrono::steady_clock::time_point deadline);

  // Runs `serve` on the calling thread attached to the pool: it counts as
  // one of the pool's threads (running_in_this_thread), though it takes no
  // posted work (its posts go to the queue, as from outside).
  void run_attached(const std::function<void()>& serve);
  // On an attached thread, around work that may run steps. Once parking,
  // entering waits for good.
  void enter_attached_step();
  void leave_attached_step() noexcept;

  // Posts `op` as from outside the pool (to the queue, waking a sleeper).
  void post_to_queue(Operation* op) noexcept;

 private:
  struct alignas(64) Worker {
    std::condition_variable wake;
    bool woken = false;          // guarded by mu_
    bool watch = false;          // woken to watch the slots; guarded by mu_
    bool spin = false;           // work came soon after this worker last ran dry; its own
    Operation* slot = nullptr;   // posted by this worker, runs on it next; guarded by mu_
    std::int64_t slot_since = 0;  // steady-clock ns the slot was filled, 0 if empty; guarded by mu_
    int slot_runs = 0;           // slot operations run in a row; guarded by mu_
  };

  void run(Worker& self);
  // The next operation for `self`: its slot, the queue, or a slot another
  // worker left waiting too long. Requires mu_.
  [[nodiscard]] Operation* next_locked(Worker& self, std::int64_t now);
  // When the first slot of another worker that holds an operation may be
  // taken over (steady-clock ns), or 0 when none holds one. Requires mu_.
  [[nodiscard]] std::int64_t slot_due_locked(const Worker& self) const noexcept;
  // Polls without the lock until an operation is queued (true) or the
  // polling time is over.
  [[nodiscard]] bool poll() const;
  // Takes the sleeper to wake for a newly queued operation, if one is
  // needed. Requires mu_.
  [[nodiscard]] Worker* sleeper_for_queue_locked() noexcept;
  [[nodiscard]] Worker* pop_sleeper_locked() noexcept;
  // Starts worker `index`'s thread unless the pool is parking; whether it
  // started one.
  bool start_worker(std::size_t index);
  // The starter thread: starts the next worker each time one is wanted.
  void run_starter();
  // Asks the starter for one more worker, unless one is starting or all
  // have; whether to notify starter_cv_. Requires mu_.
  [[nodiscard]] bool want_worker_locked() noexcept;
  // The same, for a queued operation no sleeper was found for, unless a
  // polling worker takes it. Requires mu_.
  [[nodiscard]] bool want_worker_for_queue_locked() noexcept;

  std::mutex mu_;
  OperationQueue queue_;                 // guarded by mu_
  std::atomic<std::size_t> queued_{0};   // size of queue_; written under mu_, polled without it
  std::vector<Worker*> idle_;            // sleeping workers, most recently idle last; guarded by mu_
  std::size_t polling_ = 0;              // workers polling; guarded by mu_
  bool parking_ = false;                 // guarded by mu_
  std::size_t parked_ = 0;               // guarded by mu_
  std::size_t started_ = 0;              // workers whose thread was started; guarded by mu_
  std::size_t starting_ = 0;             // started, not yet serving; guarded by mu_
  bool start_wanted_ = false;            // guarded by mu_
  std::condition_variable starter_cv_;   // signalled when a worker is wanted, and at parking
  std::condition_variable parked_cv_;    // signalled as each worker parks
  std::size_t max_polling_;
  // A worker watches the slots (sleeps until the first one may be taken
  // over), or has been woken to; guarded by mu_.
  bool watched_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;

  std::mutex attached_mu_;
  std::condition_variable attached_cv_;   // signalled as an attached step ends
  std::size_t attached_steps_ = 0;        // attached threads inside a step; guarded by attached_mu_
  bool attached_parking_ = false;         // guarded by attached_mu_
};

// Steps posted to the pool by a thread that runs steps but is no worker (a
// spawn_here caller, an attached thread), kept for that thread to run once
// its current step has returned, as a worker runs its slot, instead of
// waking a worker. While alive on the calling thread it takes every post
// to the pool from it (`all`), or only the launches of tasks started near.
// What it was not given to run goes to the workers.
class LocalSteps {
 public:
  LocalSteps(WorkerPool& pool, bool all) noexcept;
  ~LocalSteps();
  LocalSteps(const LocalSteps&) = delete;
  LocalSteps& operator=(const LocalSteps&) = delete;

  // Runs up to `max` kept steps (and what they keep in turn), then hands
  // the rest to the workers. Whether it ran any.
  bool run(int max);
  // Hands every kept step to the workers.
  void hand_over() noexcept;

  // Takes `op` if the calling thread keeps what is posted (see above).
  [[nodiscard]] static bool keep(Operation* op) noexcept;

 private:
  WorkerPool& pool_;
  OperationQueue kept_;
  LocalSteps* previous_;
  bool all_;
};

// The queue of one block_on call, or of one task started on its spawner's
// thread (spawn_here): the calling thread runs the task's steps itself, so
// neither the task's start nor (for block_on) its result crosses threads.
// Once the caller stops serving it the queue is closed, and from then on it
// is the pool's: what is queued or posted goes there, and the pool's
// threads run its operations inline like their own.
class CallerQueue final : public Scheduler, public std::enable_shared_from_this<CallerQueue> {
 public:
  // A queue for the calling thread.
  [[nodiscard]] static std::shared_ptr<CallerQueue> create();

  CallerQueue(asio::execution_context& context, WorkerPool& pool) noexcept : Scheduler(context), pool_(pool) {}
  ~CallerQueue() = default;

  [[nodiscard]] RuntimeExecutor executor() { return RuntimeExecutor(*this, shared_from_this()); }

  void post(Operation* op, bool continuation) noexcept override;
  [[nodiscard]] bool running_in_this_thread() const noexcept override;

  // Runs posted operations on the calling thread, which counts as a runtime
  // thread meanwhile, until finish() has been called, then closes the
  // queue. Called once, by the thread that created the queue.
  void run();
  // Makes run() return after the operation it is called from. Thread-safe.
  void finish() noexcept;
  // Runs what is queued on the calling thread, as run() does, until
  // nothing is or a short time (1 ms) has passed, then closes the queue (no
  // polling: what comes later is the pool's). Tasks its steps start near
  // (spawn_for_join) start here too, after the step that started them.
  // Called once, by the thread that created the queue, instead of run().
  void run_until_idle();

 private:
  // Runs the first queued operation, if any, without mu_. Requires mu_.
  bool run_one(std::unique_lock<std::mutex>& lock);
  // Hands what is left to the pool. Requires mu_ (released here).
  void close(std::unique_lock<std::mutex>& lock);

  WorkerPool& pool_;
  std::mutex mu_;
  std::condition_variable wake_;
  OperationQueue queue_;                // guarded by mu_
  std::atomic<std::size_t> queued_{0};  // size of queue_; written under mu_, polled without it
  bool sleeping_ = false;               // guarded by mu_
  bool finished_ = false;               // guarded by mu_
  std::atomic<bool> closed_{false};     // the caller stopped serving it; written under mu_, once
};

}  // namespace nolu::platform::detail

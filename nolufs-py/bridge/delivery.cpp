#include "bridge/delivery.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "binding/error.hpp"
#include "bridge/bridge_objects.hpp"
#include "bridge/release.hpp"
#include "nolu/platform/thread_hook.hpp"

namespace nolu::py {

// Takes the raw references out of a FutureRefs (only the delivery thread).
class DeliveryAccess {
 public:
  struct Raw {
    PyObject* loop;
    PyObject* future;
    PyObject* context;
  };
  static Raw take(FutureRefs& refs) noexcept {
    return {std::exchange(refs.loop_, nullptr), std::exchange(refs.future_, nullptr),
            std::exchange(refs.context_, nullptr)};
  }
};

namespace {

struct Item {
  FutureRefs future;
  std::unique_ptr<Outcome> outcome;  // null: only drop the references
};

class DeliveryQueue {
 public:
  static DeliveryQueue& get() {
    // Never destroyed: the thread may still wait on it while statics die.
    static auto* queue = new DeliveryQueue();
    return *queue;
  }

  void push(Item item) {
    std::call_once(started_, [this] { start(); });
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = items_.empty();
      items_.push_back(std::move(item));
    }
    if (wake) ready_.notify_one();
  }

  // Waits for at least one item and takes all of them.
  std::vector<Item> wait_batch() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    return std::exchange(items_, {});
  }

  // Takes what is queued now, without waiting.
  std::vector<Item> try_batch() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  DeliveryQueue() = default;
  void start();

  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Item> items_;
};

// Under the interpreter lock. Whether the outcome was converted (an outcome
// left unconverted may still own what its task made).
//
// While Python code runs here (call_soon_threadsafe writes to the loop's
// self-pipe), CPython may take the lock away; once the interpreter is
// finalising, it then ends this thread with pthread_exit instead of giving
// the lock back. The references held at that moment are leaked: dropping
// them without the lock would be fatal.
bool deliver_one(Item& item) {
  auto raw = DeliveryAccess::take(item.future);
  Ref loop = Ref::steal(raw.loop);
  Ref future = Ref::steal(raw.future);
  Ref context = Ref::steal(raw.context);
  Ref value;
  Ref schedule;
  Ref args;
  Ref kwargs;
  try {
    if (!item.outcome || !future || future_is_done(future.get())) return false;

    bool is_error = false;
    try {
      value = item.outcome->to_python(is_error);
    } catch (const std::exception&) {
      set_error_from_current_exception();
    }
    if (!value) {
      value = take_exception();
      is_error = true;
      if (!value) return true;
    }
    const BridgeObjects& objects = bridge_objects();
    PyObject* setter = is_error ? objects.set_exception_if_pending : objects.set_result_if_pending;
    schedule = Ref::steal(PyObject_GetAttr(loop.get(), objects.name_call_soon_threadsafe));
    args = Ref::steal(schedule ? PyTuple_Pack(3, setter, future.get(), value.get()) : nullptr);
    kwargs = Ref::steal(args ? PyDict_New() : nullptr);
    if (kwargs && PyDict_SetItem(kwargs.get(), objects.name_context, context.get()) == 0) {
      Ref scheduled = Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
      // A closed loop refuses the call: nobody can await the result any more.
      if (scheduled) return true;
    }
    PyErr_Clear();
    return true;
  } catch (abi::__forced_unwind&) {
    for (Ref* held : {&loop, &future, &context, &value, &schedule, &args, &kwargs}) {
      static_cast<void>(held->release());
    }
    throw;
  }
}

// Outcomes never converted may own core objects (a filesystem a cancelled
// connect made), whose destruction can take time and must not run on this
// thread, which nothing waits for at exit: they go to the blocking pool.
void release_unconverted(std::vector<std::unique_ptr<Outcome>> outcomes) {
  if (outcomes.empty()) return;
  release_on_blocking_pool(std::make_shared<std::vector<std::unique_ptr<Outcome>>>(std::move(outcomes)));
}

// The thread's body. Not noexcept and without catch-all handlers: if the
// interpreter finalises while this thread waits for its lock, CPython ends
// the thread with pthread_exit, whose unwinding must be able to pass.
//
// The thread keeps one Python thread state for its whole life: made by the
// first PyGILState_Ensure (whose count is never released, so the state is
// never deleted), the lock released between batches with PyEval_SaveThread
// and taken again with PyEval_RestoreThread. A state per batch would cost
// an allocation and an unmapping (with its TLB shootdown) per awaited call.
// At interpreter exit this thread sleeps without the lock; finalisation
// deletes the state with the other threads' ones, and from then on
// Py_IsInitialized() is false and the state is never used again. A batch
// that saw the interpreter initialised just before finalisation began
// reaches PyEval_RestoreThread, which ends the thread before touching the
// (possibly deleted) state.
void delivery_main() {
  platform::run_thread_start_hook();
  pthread_setname_np(pthread_self(), "nolu-py-deliver");
  DeliveryQueue& queue = DeliveryQueue::get();
  PyThreadState* state = nullptr;  // this thread's, while it does not hold the lock
  for (;;) {
    std::vector<Item> batch = queue.wait_batch();
    std::vector<std::unique_ptr<Outcome>> unconverted;
    if (!Py_IsInitialized()) {
      // The interpreter is gone (and our state with it): leak its objects,
      // drop only ours.
      state = nullptr;
      for (auto& item : batch) {
        static_cast<void>(DeliveryAccess::take(item.future));
        if (item.outcome) unconverted.push_back(std::move(item.outcome));
      }
      release_unconverted(std::move(unconverted));
      continue;
    }
    std::vector<std::unique_ptr<Outcome>> spent;
    try {
      if (state == nullptr)
        static_cast<void>(PyGILState_Ensure());
      else
        PyEval_RestoreThread(state);
      while (!batch.empty()) {
        for (auto& item : batch) {
          const bool converted = deliver_one(item);
          if (item.outcome) (converted ? spent : unconverted).push_back(std::move(item.outcome));
        }
        batch = queue.try_batch();
      }
    } catch (abi::__forced_unwind&) {
      // Ended by the finalising interpreter: what the outcomes own is not
      // destroyed on the way out (the process is exiting; nothing waits
      // for this thread).
      for (auto& item : batch) static_cast<void>(item.outcome.release());
      for (auto& outcome : unconverted) static_cast<void>(outcome.release());
      throw;
    }
    state = PyEval_SaveThread();
    // What is left of converted outcomes is dropped without the lock.
    spent.clear();
    release_unconverted(std::move(unconverted));
  }
}

void DeliveryQueue::start() {
  std::thread thread(&delivery_main);
  thread.detach();
}

}  // namespace

FutureRefs::FutureRefs(FutureRefs&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)),
      future_(std::exchange(other.future_, nullptr)),
      context_(std::exchange(other.context_, nullptr)) {}

FutureRefs& FutureRefs::operator=(FutureRefs&& other) noexcept {
  if (this != &other) {
    FutureRefs previous(std::move(*this));
    loop_ = std::exchange(other.loop_, nullptr);
    future_ = std::exchange(other.future_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

FutureRefs::~FutureRefs() {
  if (loop_ == nullptr && future_ == nullptr && context_ == nullptr) return;
  DeliveryQueue::get().push(Item{std::move(*this), nullptr});
}

void deliver(FutureRefs future, std::unique_ptr<Outcome> outcome) {
  DeliveryQueue::get().push(Item{std::move(future), std::move(outcome)});
}

}  // namespace nolu::py

#include "bridge/delivery.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "binding/error.hpp"
#include "bridge/bridge_objects.hpp"
#include "bridge/release.hpp"
#include "nolu/platform/thread_hook.hpp"

namespace nolu::py {

namespace {

struct Item {
  FutureRefs future;
  std::unique_ptr<Outcome> outcome;  // null: only drop the references
};

}  // namespace

// Takes the raw references out of a FutureRefs.
class DeliveryAccess {
 public:
  struct Raw {
    PyObject* loop;
    PyObject* future;
  };
  static Raw take(FutureRefs& refs) noexcept {
    refs.channel_.reset();
    return {std::exchange(refs.loop_, nullptr), std::exchange(refs.future_, nullptr)};
  }
  static const std::shared_ptr<LoopChannel>& channel(const FutureRefs& refs) noexcept { return refs.channel_; }
  static PyObject* future(const FutureRefs& refs) noexcept { return refs.future_; }
};

// One event loop's way in: outcomes queued by any thread, and an eventfd
// the loop watches with add_reader, written once per batch. The loop's
// reader (on the loop's thread, under the interpreter lock) takes the batch
// and sets the futures. The reader holds the channel through a capsule:
// when the loop drops the reader (closing the loop clears its selector; a
// loop that dies does too), the capsule's destructor closes the channel,
// and what it held is dropped as for a closed loop.
class LoopChannel {
 public:
  LoopChannel(int fd, PyObject* loop) noexcept : fd_(fd), loop_(loop) {}
  ~LoopChannel() { ::close(fd_); }
  LoopChannel(const LoopChannel&) = delete;
  LoopChannel& operator=(const LoopChannel&) = delete;

  [[nodiscard]] int fd() const noexcept { return fd_; }
  // The loop's address, its key among the channels (never dereferenced).
  [[nodiscard]] PyObject* loop() const noexcept { return loop_; }

  // Any thread; the caller holds a reference to the channel, which keeps
  // the eventfd open. Queues `item` and wakes the loop unless a wake-up is
  // already pending. False, with `item` untouched, once the channel is
  // closed.
  bool push(Item& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      if (signalled_) return true;
      signalled_ = true;
    }
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return true;
  }

  // The loop's thread: clears the eventfd, then takes what is queued. An
  // item pushed after the take signals again.
  std::vector<Item> take() {
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    signalled_ = false;
    return std::exchange(items_, {});
  }

  // Refuses every later item and hands back those queued.
  std::vector<Item> close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::exchange(items_, {});
  }

 private:
  const int fd_;
  PyObject* const loop_;
  std::mutex mu_;
  std::vector<Item> items_;  // guarded by mu_
  bool signalled_ = false;   // the eventfd was written since the last take; guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

namespace {

constexpr const char* kChannelCapsule = "nolu_sdk._native.LoopChannel";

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

// Any thread: to the loop's channel, else to the delivery thread.
void route(Item item) {
  if (std::shared_ptr<LoopChannel> channel = DeliveryAccess::channel(item.future)) {
    if (channel->push(item)) return;
  }
  DeliveryQueue::get().push(std::move(item));
}

// Outcomes never converted may own core objects (a filesystem a cancelled
// connect made), whose destruction can take time and must not run on a
// thread that holds the interpreter lock or that nothing waits for at exit:
// they go to the blocking pool.
void release_unconverted(std::vector<std::unique_ptr<Outcome>> outcomes) {
  if (outcomes.empty()) return;
  release_on_blocking_pool(std::make_shared<std::vector<std::unique_ptr<Outcome>>>(std::move(outcomes)));
}

// Under the interpreter lock: the outcome's value or exception, or the
// error its conversion raised; null when even that could not be had.
Ref convert(Outcome& outcome, bool& is_error) {
  Ref value;
  try {
    value = outcome.to_python(is_error);
  } catch (const std::exception&) {
    set_error_from_current_exception();
  }
  if (!value) {
    value = take_exception();
    is_error = true;
  }
  return value;
}

// Under the interpreter lock, on the loop's thread: sets the outcome on the
// future unless it is done. Whether the outcome was converted.
bool set_on_future(PyObject* future, Outcome& outcome) {
  if (future_is_done(future)) return false;
  bool is_error = false;
  Ref value = convert(outcome, is_error);
  if (!value) return true;
  const BridgeObjects& objects = bridge_objects();
  Ref set = Ref::steal(PyObject_CallMethodObjArgs(
      future, is_error ? objects.name_set_exception : objects.name_set_result, value.get(), nullptr));
  if (!set) PyErr_Clear();
  return true;
}

// The reader of a loop's channel: `self` is the capsule holding it.
PyObject* drain_channel(PyObject* capsule, PyObject*) noexcept {
  return entry([&]() -> PyObject* {
    auto* held = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
    if (held == nullptr) return nullptr;
    std::vector<Item> batch = (*held)->take();
    std::vector<std::unique_ptr<Outcome>> unconverted;
    for (auto& item : batch) {
      auto raw = DeliveryAccess::take(item.future);
      Ref loop = Ref::steal(raw.loop);
      Ref future = Ref::steal(raw.future);
      if (!item.outcome) continue;
      if (!future || !set_on_future(future.get(), *item.outcome)) unconverted.push_back(std::move(item.outcome));
    }
    // Converted outcomes hold nothing left to convert: they go here.
    batch.clear();
    release_unconverted(std::move(unconverted));
    Py_RETURN_NONE;
  });
}

PyMethodDef g_drain_def = {"nolu_deliver", &drain_channel, METH_NOARGS, nullptr};

// The channels of live loops, by loop, and the loop types that take no
// readers. Under the interpreter lock; never destroyed.
std::unordered_map<PyObject*, std::shared_ptr<LoopChannel>>& channels() {
  static auto* map = new std::unordered_map<PyObject*, std::shared_ptr<LoopChannel>>();
  return *map;
}
std::unordered_set<PyObject*>& readerless_types() {
  static auto* set = new std::unordered_set<PyObject*>();
  return *set;
}

// The capsule's destructor: the loop let its reader go (under the
// interpreter lock). What is queued is dropped as for a closed loop.
void release_channel(PyObject* capsule) noexcept {
  auto* held = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
  if (held == nullptr) {
    PyErr_Clear();
    return;
  }
  std::shared_ptr<LoopChannel> channel = std::move(*held);
  delete held;
  auto& map = channels();
  auto it = map.find(channel->loop());
  if (it != map.end() && it->second == channel) map.erase(it);
  std::vector<Item> dropped = channel->close();
  std::vector<std::unique_ptr<Outcome>> unconverted;
  for (auto& item : dropped) {
    auto raw = DeliveryAccess::take(item.future);
    Py_XDECREF(raw.loop);
    Py_XDECREF(raw.future);
    if (item.outcome) unconverted.push_back(std::move(item.outcome));
  }
  dropped.clear();
  release_unconverted(std::move(unconverted));
}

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
  Ref value;
  try {
    if (!item.outcome || !future || future_is_done(future.get())) return false;
    bool is_error = false;
    value = convert(*item.outcome, is_error);
    if (!value) return true;
    const BridgeObjects& objects = bridge_objects();
    PyObject* setter = is_error ? objects.set_exception_if_pending : objects.set_result_if_pending;
    Ref scheduled = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), objects.name_call_soon_threadsafe, setter,
                                                          future.get(), value.get(), nullptr));
    // A closed loop refuses the call: nobody can await the result any more.
    if (!scheduled) PyErr_Clear();
    return true;
  } catch (abi::__forced_unwind&) {
    for (Ref* held : {&loop, &future, &value}) static_cast<void>(held->release());
    throw;
  }
}

// The thread's body. Not noexcept and without catch-all handlers: if the
// interpreter finalises while this thread waits for its lock, CPython ends
// the thread with pthread_exit, whose unwinding must be able to pass.
//
// The thread keeps one Python thread state for its whole life: made by the
// first PyGILState_Ensure (whose count is never released, so the state is
// never deleted), the lock released between batches with PyEval_SaveThread
// and taken again with PyEval_RestoreThread. A state per batch would cost
// an allocation and an unmapping (with its TLB shootdown) per batch.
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

FutureRefs::FutureRefs(Ref loop, Ref future, std::shared_ptr<LoopChannel> channel) noexcept
    : loop_(loop.release()), future_(future.release()), channel_(std::move(channel)) {}

FutureRefs::FutureRefs(FutureRefs&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)),
      future_(std::exchange(other.future_, nullptr)),
      channel_(std::move(other.channel_)) {}

FutureRefs& FutureRefs::operator=(FutureRefs&& other) noexcept {
  if (this != &other) {
    FutureRefs previous(std::move(*this));
    loop_ = std::exchange(other.loop_, nullptr);
    future_ = std::exchange(other.future_, nullptr);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

FutureRefs::~FutureRefs() {
  if (loop_ == nullptr && future_ == nullptr) return;
  route(Item{std::move(*this), nullptr});
}

void release_later(PyObject* object) noexcept {
  if (object == nullptr) return;
  // A reference held as a future's, with no loop: only dropped.
  route(Item{FutureRefs(Ref(), Ref::steal(object), nullptr), nullptr});
}

std::shared_ptr<LoopChannel> loop_channel(PyObject* loop) {
  auto& map = channels();
  if (auto it = map.find(loop); it != map.end()) return it->second;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  if (readerless_types().count(type) != 0) return nullptr;

  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto channel = std::make_shared<LoopChannel>(fd, loop);
  auto held = std::make_unique<std::shared_ptr<LoopChannel>>(channel);
  Ref capsule = Ref::steal(PyCapsule_New(held.get(), kChannelCapsule, &release_channel));
  if (!capsule) {
    PyErr_Clear();
    return nullptr;
  }
  static_cast<void>(held.release());
  Ref reader = Ref::steal(PyCFunction_NewEx(&g_drain_def, capsule.get(), nullptr));
  Ref fd_object = Ref::steal(reader ? PyLong_FromLong(fd) : nullptr);
  Ref added = Ref::steal(fd_object ? PyObject_CallMethodObjArgs(loop, bridge_objects().name_add_reader,
                                                                 fd_object.get(), reader.get(), nullptr)
                                   : nullptr);
  if (!added) {
    // A loop without readers (its add_reader is not implemented): the
    // delivery thread serves every loop of its type.
    if (PyErr_ExceptionMatches(PyExc_NotImplementedError)) {
      Py_INCREF(type);
      readerless_types().insert(type);
    }
    PyErr_Clear();
    return nullptr;
  }
  map.emplace(loop, channel);
  return channel;
}

namespace {
// The innermost InlineDelivery of this thread.
thread_local InlineDelivery* t_inline = nullptr;
}  // namespace

InlineDelivery::InlineDelivery(PyObject* future) noexcept : future_(future), previous_(std::exchange(t_inline, this)) {}

InlineDelivery::~InlineDelivery() {
  t_inline = previous_;
  if (caught_) route(Item{std::move(caught_), std::move(outcome_)});
}

void InlineDelivery::finish() {
  if (!caught_) return;
  auto raw = DeliveryAccess::take(caught_);
  Ref loop = Ref::steal(raw.loop);
  Ref future = Ref::steal(raw.future);
  std::unique_ptr<Outcome> outcome = std::move(outcome_);
  std::vector<std::unique_ptr<Outcome>> unconverted;
  if (!set_on_future(future.get(), *outcome)) unconverted.push_back(std::move(outcome));
  outcome.reset();
  release_unconverted(std::move(unconverted));
}

void deliver(FutureRefs future, std::unique_ptr<Outcome> outcome) {
  if (t_inline != nullptr && DeliveryAccess::future(future) == t_inline->future_ && !t_inline->caught_) {
    t_inline->caught_ = std::move(future);
    t_inline->outcome_ = std::move(outcome);
    return;
  }
  route(Item{std::move(future), std::move(outcome)});
}

}  // namespace nolu::py

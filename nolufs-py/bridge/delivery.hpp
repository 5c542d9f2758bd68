#pragma once
// Delivering task outcomes to asyncio futures. Runtime threads never wait
// for the interpreter lock. A finished task queues its outcome on its event
// loop's channel: an eventfd the loop itself watches (`loop.add_reader`),
// so the loop's own thread, under the lock it already holds, converts each
// outcome into a Python object and sets it on its future, in the order the
// outcomes arrived; one wake-up of the loop per batch. Loops that take no
// readers, and loops that have let their channel go (closed, or gone), are
// served by the delivery thread, a thread of our own that takes the lock
// once per batch and schedules the setting with `call_soon_threadsafe`
// (which a closed loop refuses: the outcome is dropped). Once the
// interpreter is no longer initialised that thread touches no Python object
// (their references are leaked, the C++ parts still destroyed). It is never
// joined.
#include <memory>

#include "binding/python.hpp"
#include "binding/ref.hpp"

namespace nolu::py {

class LoopChannel;

// A future waiting for an outcome, with its event loop and the loop's
// channel: two strong references. Made under the interpreter lock;
// destroyed on any thread: references still held are handed to the loop's
// channel (or the delivery thread), which drops them under the lock.
class FutureRefs {
 public:
  FutureRefs() noexcept = default;
  // `channel` may be null: the loop takes no readers.
  FutureRefs(Ref loop, Ref future, std::shared_ptr<LoopChannel> channel) noexcept;
  FutureRefs(FutureRefs&& other) noexcept;
  FutureRefs& operator=(FutureRefs&& other) noexcept;
  FutureRefs(const FutureRefs&) = delete;
  FutureRefs& operator=(const FutureRefs&) = delete;
  ~FutureRefs();

  [[nodiscard]] explicit operator bool() const noexcept { return future_ != nullptr; }

 private:
  friend class DeliveryAccess;
  PyObject* loop_ = nullptr;
  PyObject* future_ = nullptr;
  std::shared_ptr<LoopChannel> channel_;
};

// What a task produced, turned into Python on the loop's thread (or the
// delivery thread). Its destructor touches no Python object.
class Outcome {
 public:
  virtual ~Outcome() = default;
  // Under the interpreter lock, called at most once: the value to set on the
  // future (`is_error` false) or the exception to set (`is_error` true).
  // Null with a Python error set when the conversion failed; that error is
  // delivered instead.
  [[nodiscard]] virtual Ref to_python(bool& is_error) = 0;
};

// Under the interpreter lock, on the thread running `loop`: the loop's
// channel, made (and registered with `loop.add_reader`) at its first call.
// Null, with no error set, for a loop that takes no readers.
[[nodiscard]] std::shared_ptr<LoopChannel> loop_channel(PyObject* loop);

// Drops a strong reference from any thread without waiting for the
// interpreter lock: the delivery thread drops it under the lock (once the
// interpreter is gone, it is leaked).
void release_later(PyObject* object) noexcept;

// Hands `outcome` for `future` to its loop. Any thread; never waits for
// the interpreter lock. The outcome is dropped unconverted when the future
// is already done (cancelled) at delivery, and silently when its loop is
// closed.
void deliver(FutureRefs future, std::unique_ptr<Outcome> outcome);

// Under the interpreter lock, on the loop's thread, around starting a task
// whose first steps run on this thread (platform::spawn_here): catches the
// outcome the task delivers for `future` should it finish before the start
// returns, so `finish` sets it at once, with no wake-up of the loop.
class InlineDelivery {
 public:
  explicit InlineDelivery(PyObject* future) noexcept;
  // An outcome caught and not finished goes the usual way.
  ~InlineDelivery();
  InlineDelivery(const InlineDelivery&) = delete;
  InlineDelivery& operator=(const InlineDelivery&) = delete;

  // Sets the caught outcome, if any, on its future now.
  void finish();

 private:
  friend void deliver(FutureRefs future, std::unique_ptr<Outcome> outcome);
  PyObject* future_;
  InlineDelivery* previous_;
  FutureRefs caught_;
  std::unique_ptr<Outcome> outcome_;
};

}  // namespace nolu::py

#pragma once
// Delivering task outcomes to asyncio futures. Runtime threads never wait
// for the interpreter lock: a finished task hands its outcome to the
// delivery thread, a thread of our own that takes the lock once per batch,
// converts each outcome into a Python object and schedules setting it on its
// future with the loop's `call_soon_threadsafe`, in the context copied when
// the call was made. Once the interpreter is no longer initialised the
// thread touches no Python object (their references are leaked, the C++
// parts still destroyed). The thread is never joined.
#include <memory>

#include "binding/python.hpp"
#include "binding/ref.hpp"

namespace nolu::py {

// A future waiting for an outcome, with its event loop and the copied
// context: three strong references. Made under the interpreter lock;
// destroyed on any thread: references still held are handed to the delivery
// thread, which drops them under the lock.
class FutureRefs {
 public:
  FutureRefs() noexcept = default;
  FutureRefs(Ref loop, Ref future, Ref context) noexcept
      : loop_(loop.release()), future_(future.release()), context_(context.release()) {}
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
  PyObject* context_ = nullptr;
};

// What a task produced, turned into Python by the delivery thread. Its
// destructor touches no Python object (it runs after the lock is released).
class Outcome {
 public:
  virtual ~Outcome() = default;
  // Under the interpreter lock, called at most once: the value to set on the
  // future (`is_error` false) or the exception to set (`is_error` true).
  // Null with a Python error set when the conversion failed; that error is
  // delivered instead.
  [[nodiscard]] virtual Ref to_python(bool& is_error) = 0;
};

// Hands `outcome` for `future` to the delivery thread. Any thread; never
// waits for the interpreter lock. The outcome is dropped unconverted when
// the future is already done (cancelled) at delivery, and silently when its
// loop is closed.
void deliver(FutureRefs future, std::unique_ptr<Outcome> outcome);

}  // namespace nolu::py

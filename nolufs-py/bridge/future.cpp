/*
 * Ties an asyncio future to the task that will complete it. open_pending_call creates the future
 * on the running loop and hangs a done-callback on it; when the future is cancelled, that callback
 * trips a CancelSignal, which cancels the task. In the other direction, two Python callables built
 * here set a result or an exception on a future, provided it is still pending. The Python objects
 * they need sit in one table for the whole process, which load_bridge_objects must have filled
 * before bridge_objects or future_is_done is used.
 */
#include "bridge/future.hpp"

#include <utility>

#include "bridge/bridge_objects.hpp"

namespace nolu::py {

namespace {

// PyCapsule_GetPointer compares this name with the one given at creation, so making, reading and
// freeing the capsule must use the same constant.
constexpr const char* kSignalCapsule = "nolu_sdk._native.CancelSignal";

// (future, value): calls the future's `Setter` method with the value
// unless the future is already done (cancelled since the task ended).
template <PyObject* BridgeObjects::*Setter>
PyObject* set_if_pending(PyObject*, PyObject* args) noexcept {
  return entry([&]() -> PyObject* {
    PyObject* future = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_UnpackTuple(args, "set_if_pending", 2, 2, &future, &value)) return nullptr;
    // asyncio raises InvalidStateError when a result is set on a finished future, so a
    // cancellation that won the race ends here quietly.
    if (future_is_done(future)) Py_RETURN_NONE;
    return PyObject_CallMethodObjArgs(future, bridge_objects().*Setter, value, nullptr);
  });
}

// The done-callback: `self` is the capsule holding the call's signal.
PyObject* cancel_task_if_cancelled(PyObject* capsule, PyObject* future) noexcept {
  return entry([&]() -> PyObject* {
    auto* signal = static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, kSignalCapsule));
    if (signal == nullptr) return nullptr;
    Ref cancelled = Ref::steal(PyObject_CallMethodObjArgs(future, bridge_objects().name_cancelled, nullptr));
    if (!cancelled) return nullptr;
    // A done-callback also runs after a normal result or an exception; the task is cancelled only
    // if the future reports that it was cancelled.
    if (PyObject_IsTrue(cancelled.get()) == 1) (*signal)->cancel();
    Py_RETURN_NONE;
  });
}

PyMethodDef g_set_result_def = {"set_result_if_pending", &set_if_pending<&BridgeObjects::name_set_result>,
                                 METH_VARARGS, nullptr};
PyMethodDef g_set_exception_def = {"set_exception_if_pending", &set_if_pending<&BridgeObjects::name_set_exception>,
                                    METH_VARARGS, nullptr};
PyMethodDef g_cancel_def = {"cancel_task_if_cancelled", &cancel_task_if_cancelled, METH_O, nullptr};

// Runs when the capsule dies. It deletes the heap-allocated shared_ptr, which gives up one share
// of the signal; the spawner's share stays valid.
void free_signal(PyObject* capsule) noexcept {
  delete static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, kSignalCapsule));
}

BridgeObjects g_objects;
bool g_loaded = false;

PyResult<PyObject*> attribute_of(const char* module_name, const char* name) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) return make_unexpected(PyErrSet{});
  PyObject* value = PyObject_GetAttrString(module.get(), name);
  if (value == nullptr) return make_unexpected(PyErrSet{});
  return value;
}

PyResult<PyObject*> interned(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) return make_unexpected(PyErrSet{});
  return name;
}

}  // namespace

// ---------------------------------------------------------- bridge objects

PyResult<const BridgeObjects*> load_bridge_objects() {
  if (g_loaded) return &g_objects;
  // Everything is looked up before anything is kept, so a failure (an
  // interpreter without asyncio) can be retried; what is kept lives as
  // long as the process.
  BridgeObjects objects;
  objects.get_running_loop = NOLU_TRY(attribute_of("asyncio", "get_running_loop"));
  objects.set_result_if_pending = PyCFunction_NewEx(&g_set_result_def, nullptr, nullptr);
  objects.set_exception_if_pending = PyCFunction_NewEx(&g_set_exception_def, nullptr, nullptr);
  if (objects.set_result_if_pending == nullptr || objects.set_exception_if_pending == nullptr) {
    return make_unexpected(PyErrSet{});
  }
  objects.name_done = NOLU_TRY(interned("done"));
  objects.name_cancelled = NOLU_TRY(interned("cancelled"));
  objects.name_create_future = NOLU_TRY(interned("create_future"));
  objects.name_add_done_callback = NOLU_TRY(interned("add_done_callback"));
  objects.name_call_soon_threadsafe = NOLU_TRY(interned("call_soon_threadsafe"));
  objects.name_add_reader = NOLU_TRY(interned("add_reader"));
  objects.name_set_result = NOLU_TRY(interned("set_result"));
  objects.name_set_exception = NOLU_TRY(interned("set_exception"));
  g_objects = objects;
  g_loaded = true;
  return &g_objects;
}

// Loads nothing itself: the names are usable only after load_bridge_objects has succeeded once, as
// open_pending_call ensures.
const BridgeObjects& bridge_objects() noexcept { return g_objects; }

bool future_is_done(PyObject* future) {
  Ref done = Ref::steal(PyObject_CallMethodObjArgs(future, g_objects.name_done, nullptr));
  if (!done) {
    PyErr_Clear();
    return true;  // a future that cannot answer cannot be completed either
  }
  return PyObject_IsTrue(done.get()) != 0;
}

// ---------------------------------------------------------- cancel signal

void CancelSignal::attach(platform::JoinHandle<void> task) {
  std::lock_guard lock(mutex_);
  // The future may be cancelled before the spawner gets this far. cancel() then found no task and
  // left only the flag, so the task is cancelled here, on arrival.
  if (cancelled_) task.cancel();
  task_.emplace(std::move(task));
}

void CancelSignal::cancel() {
  std::lock_guard lock(mutex_);
  // Set even when no task is attached yet, since a later attach relies on it. The mutex makes the
  // two calls take turns, so whichever comes second sees what the first one left.
  cancelled_ = true;
  if (task_) task_->cancel();
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// ------------------------------------------------------------ pending call

PyResult<PendingCall> open_pending_call() {
  const BridgeObjects* objects = NOLU_TRY(load_bridge_objects());
  Ref loop = Ref::steal(PyObject_CallNoArgs(objects->get_running_loop));
  if (!loop) return make_unexpected(PyErrSet{});
  Ref future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), objects->name_create_future, nullptr));
  if (!future) return make_unexpected(PyErrSet{});

  auto signal = std::make_shared<CancelSignal>();
  // The capsule stores a plain pointer, so it gets a shared_ptr of its own on the heap. The
  // unique_ptr frees that if PyCapsule_New fails; once the capsule exists, free_signal owns it and
  // `held` must let go, or it would be deleted twice.
  auto held = std::make_unique<std::shared_ptr<CancelSignal>>(signal);
  Ref capsule = Ref::steal(PyCapsule_New(held.get(), kSignalCapsule, &free_signal));
  if (!capsule) return make_unexpected(PyErrSet{});
  static_cast<void>(held.release());
  Ref callback = Ref::steal(PyCFunction_NewEx(&g_cancel_def, capsule.get(), nullptr));
  if (!callback) return make_unexpected(PyErrSet{});
  // From here the future keeps the callback, the callback its capsule, and the capsule the signal.
  Ref added =
      Ref::steal(PyObject_CallMethodObjArgs(future.get(), objects->name_add_done_callback, callback.get(), nullptr));
  if (!added) return make_unexpected(PyErrSet{});

  PendingCall call;
  // Asked for before `loop` is moved into the target, which leaves it empty. The future is
  // referenced twice: once for the caller, once for the delivery.
  std::shared_ptr<LoopChannel> channel = loop_channel(loop.get());
  call.target = FutureRefs(std::move(loop), Ref::borrow(future.get()), std::move(channel));
  call.future = std::move(future);
  call.signal = std::move(signal);
  return call;
}

}  // namespace nolu::py

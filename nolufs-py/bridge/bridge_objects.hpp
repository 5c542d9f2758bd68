#pragma once
// The Python objects the bridge uses on every call and every delivery,
// looked up once per process: asyncio's function, the two
// setters scheduled on the loop, and interned method names. Python-side
// state shared by every instance of the module (the bridge's thread and the
// runtime are process-wide too).
#include "binding/error.hpp"
#include "binding/python.hpp"

namespace nolu::py {

struct BridgeObjects {
  PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
  // (future, value): set the result / the exception unless already done.
  PyObject* set_result_if_pending = nullptr;
  PyObject* set_exception_if_pending = nullptr;
  PyObject* name_done = nullptr;
  PyObject* name_cancelled = nullptr;
  PyObject* name_create_future = nullptr;
  PyObject* name_add_done_callback = nullptr;
  PyObject* name_call_soon_threadsafe = nullptr;
  PyObject* name_add_reader = nullptr;
  PyObject* name_set_result = nullptr;
  PyObject* name_set_exception = nullptr;
};

// Under the interpreter lock: the objects, made at the first call.
[[nodiscard]] PyResult<const BridgeObjects*> load_bridge_objects();

// The objects once loaded (the delivery thread only sees futures made after
// a successful load).
[[nodiscard]] const BridgeObjects& bridge_objects() noexcept;

// Under the interpreter lock: `future.done()`, true when it cannot be asked.
[[nodiscard]] bool future_is_done(PyObject* future);

}  // namespace nolu::py

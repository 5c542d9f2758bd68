#pragma once
// Python errors in the binding: results whose error means "a Python
// exception is set", helpers that set one, and the guards that every C entry
// point runs its body in, so no C++ exception ever crosses into the
// interpreter.
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::py {

// The error of a PyResult: a Python exception has been set on this thread.
struct PyErrSet {};
template <class T>
using PyResult = Result<T, PyErrSet>;

// Sets `type(message)` and returns the marker.
PyErrSet set_error(PyObject* type, std::string_view message);

// Sets TypeError "argument '{name}': {message}", the form every argument and
// property conversion failure takes.
PyErrSet set_argument_error(std::string_view name, std::string_view message);

// Replaces the exception set now (from a failed conversion call: an
// OverflowError, a UnicodeEncodeError, ...) by the argument TypeError
// carrying its text.
PyErrSet rewrap_as_argument_error(std::string_view name);

// Takes the current exception out of the error indicator, normalised and
// with its traceback attached; null when none is set.
[[nodiscard]] Ref take_exception();

// str(object) as UTF-8, or `fallback` when that fails (the error cleared).
[[nodiscard]] std::string str_of(PyObject* object, std::string_view fallback);

// The text of the current C++ exception, for a Python RuntimeError
// (MemoryError for std::bad_alloc). Call only inside a catch block.
void set_error_from_current_exception() noexcept;

// C entry points returning an object: `body()` returns a PyObject* (null
// with an exception set) or a PyResult<PyObject*>; an escaping C++
// exception becomes a Python error.
template <class F>
PyObject* entry(F&& body) noexcept {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<F>, PyObject*>) {
      return body();
    } else {
      auto result = body();
      return result ? *result : nullptr;
    }
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// C entry points returning 0 or -1 (setters, the module's exec slot).
template <class F>
int entry_status(F&& body) noexcept {
  try {
    PyResult<void> result = body();
    return result ? 0 : -1;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

}  // namespace nolu::py

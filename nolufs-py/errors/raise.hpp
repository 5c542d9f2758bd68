#pragma once
// Turning an error description into a Python exception, under the
// interpreter lock.
#include "binding/error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "errors/error_desc.hpp"

namespace nolu::py {

// The standard class of `kind` (borrowed).
[[nodiscard]] PyObject* exc_class(PyExcKind kind) noexcept;

// A new exception object: `cls(message)`, or `cls(errno, message)` when the
// description has an errno, `cls(errno, message, filename, None,
// filename2)` when it names files too. Null with the construction's error
// set if the construction itself failed.
[[nodiscard]] Ref make_exception(const PyErrorDesc& desc);

// Sets the described exception as the current error.
PyErrSet raise(const PyErrorDesc& desc);

}  // namespace nolu::py

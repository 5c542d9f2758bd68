/*
 * Sets Python exceptions and takes them back out of the thread's error indicator. The setters
 * return the marker, so a caller can set an exception and fail in one statement. Rewording
 * combines the helpers in a fixed order: the old exception is taken out, turned into text, and
 * only then replaced, because str() must not run with an exception pending.
 */
#include "binding/error.hpp"

#include <new>

#include <fmt/format.h>

#include "binding/object.hpp"
#include "binding/ref.hpp"

namespace nolu::py {

PyErrSet set_error(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // If the text could not be built, decoding has already set an exception, so the marker still
  // holds.
  if (text) PyErr_SetObject(type, text.get());
  return {};
}

PyErrSet set_argument_error(std::string_view name, std::string_view message) {
  return set_error(PyExc_TypeError, fmt::format("argument '{}': {}", name, message));
}

std::string str_of(PyObject* object, std::string_view fallback) {
  Ref str = Ref::steal(object != nullptr ? PyObject_Str(object) : nullptr);
  Py_ssize_t size = 0;
  const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

Ref take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  // A fetched value may be a bare message or null; normalising makes it an exception instance,
  // which attaching the traceback needs.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
}

PyErrSet rewrap_as_argument_error(std::string_view name) {
  Ref exception = take_exception();
  return set_argument_error(name, str_of(exception.get(), "invalid value"));
}

PyResult<PyTypeObject*> add_class(PyObject* module, PyType_Spec* spec, const char* name) {
  PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
  if (type == nullptr) return make_unexpected(PyErrSet{});
  // The module takes a reference of its own, so the one from creation is left to return, or to
  // drop on failure.
  if (PyModule_AddObjectRef(module, name, type) < 0) {
    Py_DECREF(type);
    return make_unexpected(PyErrSet{});
  }
  return reinterpret_cast<PyTypeObject*>(type);  // the state's reference
}

PyErrSet refuse_delete(std::string_view name) {
  return set_error(PyExc_AttributeError, fmt::format("cannot delete attribute '{}'", name));
}

// std::bad_alloc derives from std::exception, so its handler has to come first.
void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in the nolu native module");
  }
}

}  // namespace nolu::py

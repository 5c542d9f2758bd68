/*
 * Builds Python exception objects from plain descriptions and makes them the interpreter's current
 * error. raise calls make_exception, which chooses constructor arguments by whether an errno and
 * file names are present and calls the class that exc_class gives.
 */
#include "errors/raise.hpp"

#include "binding/args.hpp"

namespace nolu::py {

PyObject* exc_class(PyExcKind kind) noexcept {
  switch (kind) {
    case PyExcKind::ValueError: return PyExc_ValueError;
    case PyExcKind::TypeError: return PyExc_TypeError;
    case PyExcKind::FileNotFoundError: return PyExc_FileNotFoundError;
    case PyExcKind::FileExistsError: return PyExc_FileExistsError;
    case PyExcKind::IsADirectoryError: return PyExc_IsADirectoryError;
    case PyExcKind::NotADirectoryError: return PyExc_NotADirectoryError;
    case PyExcKind::NotImplementedError: return PyExc_NotImplementedError;
    case PyExcKind::OSError: return PyExc_OSError;
    case PyExcKind::RuntimeError: return PyExc_RuntimeError;
  }
  return PyExc_RuntimeError;
}

Ref make_exception(const PyErrorDesc& desc) {
  Ref message = Ref::steal(to_py_str(desc.message));
  if (!message) return {};
  Ref args;
  if (!desc.errno_value) {
    // The parentheses make a one-element tuple, which PyObject_CallObject needs as its argument
    // list; a bare "O" would give back the string itself.
    args = Ref::steal(Py_BuildValue("(O)", message.get()));
  } else if (!desc.filename && !desc.filename2) {
    args = Ref::steal(Py_BuildValue("(iO)", *desc.errno_value, message.get()));
  } else {
    Ref filename = Ref::steal(to_py_optional_str(desc.filename));
    Ref filename2 = Ref::steal(to_py_optional_str(desc.filename2));
    if (!filename || !filename2) return {};
    // (errno, strerror, filename, winerror, filename2): `winerror` means
    // nothing here and stays None.
    args = Ref::steal(Py_BuildValue("(iOOOO)", *desc.errno_value, message.get(), filename.get(), Py_None,
                                    filename2.get()));
  }
  if (!args) return {};
  return Ref::steal(PyObject_CallObject(exc_class(desc.kind), args.get()));
}

PyErrSet raise(const PyErrorDesc& desc) {
  Ref exception = make_exception(desc);
  if (exception) {
    // The type comes from the object, not from exc_class, since OSError's constructor may return a
    // subclass: EAGAIN yields BlockingIOError. When construction failed, nothing is set here and
    // the construction's own error stays current.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  }
  return {};
}

}  // namespace nolu::py

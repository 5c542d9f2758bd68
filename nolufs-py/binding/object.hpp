#pragma once
// Heap types whose instances own one C++ value, and the field accessors of
// their properties.
#include <memory>
#include <string_view>
#include <utility>

#include "binding/error.hpp"
#include "binding/python.hpp"

namespace nolu::py {

// The layout of an instance: the object header and the owned value (never
// null once the instance exists).
template <class T>
struct Boxed {
  PyObject_HEAD
  T* value;
};

template <class T>
[[nodiscard]] T& unbox(PyObject* self) noexcept {
  return *reinterpret_cast<Boxed<T>*>(self)->value;
}

// A new instance of `type` owning `value`.
template <class T>
[[nodiscard]] PyResult<PyObject*> box(PyTypeObject* type, T value) {
  auto owned = std::make_unique<T>(std::move(value));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return make_unexpected(PyErrSet{});
  reinterpret_cast<Boxed<T>*>(self)->value = owned.release();
  return self;
}

// tp_dealloc of a boxed type (instances of heap types own a reference to
// their type).
template <class T>
void boxed_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Boxed<T>*>(self)->value;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// One read-write property of a boxed record: `get` makes the Python value
// (null with an exception set), `set` converts and stores one (leaving the
// record unchanged on failure). The property's name is passed to `set` for
// its argument errors.
template <class Rec>
struct Field {
  PyObject* (*get)(PyObject* self, const Rec& record);
  PyResult<void> (*set)(PyObject* self, Rec& record, PyObject* value, std::string_view name);
  const char* name;
};

PyErrSet refuse_delete(std::string_view name);

template <class Rec>
PyObject* field_getter(PyObject* self, void* closure) noexcept {
  const auto* field = static_cast<const Field<Rec>*>(closure);
  return entry([&] { return field->get(self, unbox<Rec>(self)); });
}

template <class Rec>
int field_setter(PyObject* self, PyObject* value, void* closure) noexcept {
  const auto* field = static_cast<const Field<Rec>*>(closure);
  return entry_status([&]() -> PyResult<void> {
    if (value == nullptr) return make_unexpected(refuse_delete(field->name));
    return field->set(self, unbox<Rec>(self), value, field->name);
  });
}

// The PyGetSetDef of `field` with its help text.
template <class Rec>
[[nodiscard]] PyGetSetDef getset_of(const Field<Rec>& field, const char* doc) {
  return PyGetSetDef{field.name, &field_getter<Rec>, &field_setter<Rec>, doc,
                     const_cast<void*>(static_cast<const void*>(&field))};
}

// One read-only attribute of a boxed result: `get` makes the Python value
// (null with an exception set).
template <class Rec>
struct ReadOnlyField {
  PyObject* (*get)(const Rec& record);
  const char* name;
};

template <class Rec>
PyObject* readonly_field_getter(PyObject* self, void* closure) noexcept {
  const auto* field = static_cast<const ReadOnlyField<Rec>*>(closure);
  return entry([&] { return field->get(unbox<Rec>(self)); });
}

// The PyGetSetDef of a read-only `field` (no setter: assigning raises
// AttributeError).
template <class Rec>
[[nodiscard]] PyGetSetDef readonly_getset_of(const ReadOnlyField<Rec>& field, const char* doc) {
  return PyGetSetDef{field.name, &readonly_field_getter<Rec>, nullptr, doc,
                     const_cast<void*>(static_cast<const void*>(&field))};
}

// Creates the class of `spec` for `module` and adds it under `name`; the
// returned reference is the caller's (the module state's).
[[nodiscard]] PyResult<PyTypeObject*> add_class(PyObject* module, PyType_Spec* spec, const char* name);

}  // namespace nolu::py

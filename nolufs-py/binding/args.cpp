/*
 * Turns the arguments of a Python call into C++ values in two stages. match_args first sorts the
 * positional tuple and the keyword dict into slots, and an arg_ function then converts one slot
 * into a value that owns its data. The slots are borrowed from the tuple and dict, so those must
 * stay alive until the conversions are done. A failure leaves a Python exception set and returns
 * the marker, and errors raised by the C API during a conversion are reworded to name the
 * argument. The last two functions go the other way, from text to Python objects.
 */
#include "binding/args.hpp"

#include <cstring>

#include <fmt/format.h>

#include "binding/ref.hpp"

namespace nolu::py {

namespace {

// Used only to word errors, so a failed lookup is cleared and "object" stands in; the caller sets
// its own exception next.
std::string type_name(PyObject* value) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
  if (!name) PyErr_Clear();
  return str_of(name.get(), "object");
}

// For a parameter named "force" given the int 1, arg_bool ends up with "argument 'force': expected
// bool, got int".
PyErrSet wrong_type(std::string_view name, std::string_view expected, PyObject* value) {
  return set_argument_error(name, fmt::format("expected {}, got {}", expected, type_name(value)));
}

bool is_none(PyObject* value) { return value == nullptr || value == Py_None; }

// The UTF-8 buffer belongs to the str object, hence the copy. Passing the size keeps embedded NUL
// characters. A lone surrogate cannot be encoded and leaves a UnicodeEncodeError set.
PyResult<std::string> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) return make_unexpected(PyErrSet{});
  return std::string(utf8, static_cast<std::size_t>(size));
}

// Dimension `dim` of `view`, starting at `src`, copied to `out`; the end
// of what it wrote.
std::uint8_t* copy_dimension(const Py_buffer& view, int dim, const char* src, std::uint8_t* out) noexcept {
  const auto itemsize = static_cast<std::size_t>(view.itemsize);
  const Py_ssize_t count = view.shape[dim];
  const Py_ssize_t stride = view.strides[dim];
  const bool last = dim + 1 == view.ndim;
  // A negative suboffset means there is no pointer to follow in this dimension. Otherwise each
  // step lands on a pointer, and the suboffset is added after following it.
  const bool indirect = view.suboffsets != nullptr && view.suboffsets[dim] >= 0;
  // Items that lie side by side go in one copy: four 2-byte items with stride 2 are 8 bytes at
  // once. A stride of 4 (every second item) or -2 (reversed) takes the loop below.
  if (last && !indirect && stride == view.itemsize) {
    std::memcpy(out, src, static_cast<std::size_t>(count) * itemsize);
    return out + static_cast<std::size_t>(count) * itemsize;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The stride may be negative, with src at the first logical item: for the bytes 1, 2, 3 viewed
    // in reverse, src is at 3, the stride is -1, and 3, 2, 1 is written.
    const char* item = src + i * stride;
    if (indirect) item = *reinterpret_cast<const char* const*>(item) + view.suboffsets[dim];
    if (!last) {
      // Each inner call returns where it stopped, so rows are packed without gaps and the last
      // index varies fastest. In a 2 by 3 view of single bytes, row 0 fills offsets 0 to 2 and row
      // 1 offsets 3 to 5.
      out = copy_dimension(view, dim + 1, item, out);
    } else if (itemsize == 1) {
      *out++ = static_cast<std::uint8_t>(*item);
    } else {
      std::memcpy(out, item, itemsize);
      out += itemsize;
    }
  }
  return out;
}

}  // namespace

void copy_buffer_bytes(const Py_buffer& view, std::uint8_t* out) noexcept {
  // Leaves before touching a pointer, since the data pointer of an empty vector may be null.
  if (view.len == 0) return;
  // A scalar view has no dimension to walk, and a view without strides is contiguous, so in both
  // cases one copy of len bytes does it.
  if (view.ndim == 0 || view.strides == nullptr || view.shape == nullptr) {
    std::memcpy(out, view.buf, static_cast<std::size_t>(view.len));
    return;
  }
  copy_dimension(view, 0, static_cast<const char*>(view.buf), out);
}

// `slots` needs room for at least params.size() entries, and keyword-only parameters must come
// after the positional ones, because the count below stops at the first of them. After an error
// the slots may be partly filled.
PyResult<void> match_args(std::string_view callable, std::span<const Param> params, PyObject* args, PyObject* kwargs,
                          std::span<PyObject*> slots) {
  // Null is the mark for "not given" that both the duplicate check and the required check rely on.
  for (auto& slot : slots) slot = nullptr;
  std::size_t positional = 0;
  while (positional < params.size() && !params[positional].keyword_only) ++positional;

  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given < 0) return make_unexpected(PyErrSet{});
  // With parameters a, b and a keyword-only c, positional is 2, so a third positional argument is
  // refused. This also keeps the indexes written below within the parameter list.
  if (static_cast<std::size_t>(given) > positional) {
    return make_unexpected(set_error(
        PyExc_TypeError, fmt::format("{} takes at most {} positional argument{} ({} given)", callable, positional,
                                     positional == 1 ? "" : "s", given)));
  }
  for (Py_ssize_t i = 0; i < given; ++i) slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        return make_unexpected(set_error(PyExc_TypeError, fmt::format("{} keywords must be strings", callable)));
      }
      auto key_text = utf8_of(key);
      if (!key_text) return make_unexpected(key_text.error());
      std::size_t index = 0;
      while (index < params.size() && *key_text != params[index].name) ++index;
      if (index == params.size()) {
        return make_unexpected(set_error(
            PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'", callable, *key_text)));
      }
      // A filled slot means the argument was already given by position, as in f(1, a=2) where a
      // comes first.
      if (slots[index] != nullptr) {
        return make_unexpected(set_error(
            PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'", callable, *key_text)));
      }
      slots[index] = value;
    }
  }
  // Runs last because a required parameter may be given either way. An explicit None is not null,
  // so it counts as given and is left to the conversion.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && slots[i] == nullptr) {
      return make_unexpected(set_error(
          PyExc_TypeError, fmt::format("{} missing required argument '{}'", callable, params[i].name)));
    }
  }
  return {};
}

PyResult<std::string> arg_str(std::string_view name, PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    return make_unexpected(value == nullptr ? set_argument_error(name, "missing") : wrong_type(name, "str", value));
  }
  auto text = utf8_of(value);
  // A value that is a str can still fail here, when it holds a lone surrogate.
  if (!text) return make_unexpected(rewrap_as_argument_error(name));
  return text;
}

PyResult<std::optional<std::string>> arg_optional_str(std::string_view name, PyObject* value) {
  if (is_none(value)) return std::optional<std::string>();
  // Checked here as well as in arg_str, so that the message mentions None as an accepted value.
  if (!PyUnicode_Check(value)) return make_unexpected(wrong_type(name, "str or None", value));
  return arg_str(name, value);
}

PyResult<bool> arg_bool(std::string_view name, PyObject* value) {
  // Comparing identity is enough, as True and False are the only two bool objects.
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  if (value == nullptr) return make_unexpected(set_argument_error(name, "missing"));
  return make_unexpected(wrong_type(name, "bool", value));
}

PyResult<std::optional<bool>> arg_optional_bool(std::string_view name, PyObject* value) {
  // The result holds a value for None too, so callers must look at the inner optional: None gives
  // an empty one, False one that holds false.
  if (is_none(value)) return PyResult<std::optional<bool>>(tl::in_place, std::nullopt);
  if (value != Py_True && value != Py_False) return make_unexpected(wrong_type(name, "bool or None", value));
  return PyResult<std::optional<bool>>(tl::in_place, value == Py_True);
}

PyResult<std::uint64_t> arg_u64(std::string_view name, PyObject* value) {
  if (value == nullptr) return make_unexpected(set_argument_error(name, "missing"));
  // bool is a subclass of int, so True passes and converts to 1.
  if (!PyLong_Check(value)) return make_unexpected(wrong_type(name, "int", value));
  const unsigned long long n = PyLong_AsUnsignedLongLong(value);
  // The error value equals 18446744073709551615, which is also a valid argument, so only the error
  // indicator tells the two apart.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    // Cleared first because str_of runs Python code, which must not start with an exception
    // pending.
    PyErr_Clear();
    return make_unexpected(
        set_argument_error(name, fmt::format("{} is out of range 0 to 18446744073709551615", str_of(value, "value"))));
  }
  return static_cast<std::uint64_t>(n);
}

PyResult<std::optional<std::uint64_t>> arg_optional_u64(std::string_view name, PyObject* value) {
  if (is_none(value)) return std::optional<std::uint64_t>();
  if (!PyLong_Check(value)) return make_unexpected(wrong_type(name, "int or None", value));
  auto n = arg_u64(name, value);
  if (!n) return make_unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

PyResult<std::uint32_t> arg_u32(std::string_view name, PyObject* value) {
  if (value == nullptr) return make_unexpected(set_argument_error(name, "missing"));
  if (!PyLong_Check(value)) return make_unexpected(wrong_type(name, "int", value));
  const long long n = PyLong_AsLongLong(value);
  // Reading into a wider signed type leaves three ways to fail: 2^70 does not fit and sets an
  // exception, -5 is below zero, and 4294967296 fits but is one above the limit.
  if ((n == -1 && PyErr_Occurred() != nullptr) || n < 0 || n > 0xFFFF'FFFFLL) {
    PyErr_Clear();
    return make_unexpected(
        set_argument_error(name, fmt::format("{} is out of range 0 to 4294967295", str_of(value, "value"))));
  }
  return static_cast<std::uint32_t>(n);
}

PyResult<double> arg_f64(std::string_view name, PyObject* value) {
  if (value == nullptr) return make_unexpected(set_argument_error(name, "missing"));
  const double d = PyFloat_AsDouble(value);
  // -1.0 is both the error value and a legitimate argument, so the indicator decides. Infinity and
  // NaN pass through.
  if (d == -1.0 && PyErr_Occurred() != nullptr) return make_unexpected(rewrap_as_argument_error(name));
  return d;
}

PyResult<std::vector<std::string>> arg_str_sequence(std::string_view name, PyObject* value) {
  if (value == nullptr) return make_unexpected(set_argument_error(name, "missing"));
  // A str is itself a sequence of one-character strs, so without this test "abc" would be taken as
  // the three items "a", "b" and "c".
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    return make_unexpected(wrong_type(name, "a sequence of str", value));
  }
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return make_unexpected(rewrap_as_argument_error(name));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Returns a new reference, which Ref drops at the end of each turn. The size was read once, so
    // a sequence that shrinks meanwhile fails here and becomes an argument error.
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return make_unexpected(rewrap_as_argument_error(name));
    if (!PyUnicode_Check(item.get())) {
      return make_unexpected(set_argument_error(
          name, fmt::format("item {} expected str, got {}", i, type_name(item.get()))));
    }
    auto text = utf8_of(item.get());
    if (!text) return make_unexpected(rewrap_as_argument_error(name));
    out.push_back(std::move(*text));
  }
  return out;
}

// Buffers are tried before plain sequences, and this decides the outcome: an array of two 2-byte
// ints gives its 4 raw bytes, while the list [1, 2] gives 2 bytes, one per item.
PyResult<std::vector<std::uint8_t>> arg_bytes(std::string_view name, PyObject* value) {
  if (value == nullptr) return make_unexpected(set_argument_error(name, "missing"));
  auto copy = [](const char* data, Py_ssize_t size) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(begin, begin + size);
  };
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) < 0) return make_unexpected(rewrap_as_argument_error(name));
    return copy(data, size);
  }
  if (PyByteArray_Check(value)) return copy(PyByteArray_AsString(value), PyByteArray_Size(value));
  if (PyObject_CheckBuffer(value)) {
    // Its bytes in order, as bytes(value) gives them, whatever its items.
    BufferExport exported;
    if (!exported.get(value, PyBUF_FULL_RO)) return make_unexpected(rewrap_as_argument_error(name));
    // len counts bytes, not items, which is exactly what the copy writes. The export is held until
    // the function returns, so the memory stays valid during the copy.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(exported.view().len));
    copy_buffer_bytes(exported.view(), out.data());
    return out;
  }
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    return make_unexpected(wrong_type(name, "bytes, bytearray or a sequence of ints 0 to 255", value));
  }
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return make_unexpected(rewrap_as_argument_error(name));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return make_unexpected(rewrap_as_argument_error(name));
    // An item that is no int is mapped to -1, and an int too large for a long also yields -1 but
    // with an exception set. Both fail the range test, and the exception is cleared before the new
    // one is set.
    const long byte = PyLong_Check(item.get()) ? PyLong_AsLong(item.get()) : -1;
    if (byte < 0 || byte > 255) {
      PyErr_Clear();
      return make_unexpected(set_argument_error(name, fmt::format("item {} is not an int 0 to 255", i)));
    }
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

PyResult<std::map<std::string, std::optional<std::string>>> arg_str_dict(std::string_view name, PyObject* value) {
  if (value == nullptr) return make_unexpected(set_argument_error(name, "missing"));
  if (!PyDict_Check(value)) return make_unexpected(wrong_type(name, "dict", value));
  std::map<std::string, std::optional<std::string>> out;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  // Key and item are borrowed, and the dict must not change size during the walk.
  while (PyDict_Next(value, &pos, &key, &item)) {
    if (!PyUnicode_Check(key)) {
      return make_unexpected(set_argument_error(name, fmt::format("key expected str, got {}", type_name(key))));
    }
    if (item != Py_None && !PyUnicode_Check(item)) {
      return make_unexpected(
          set_argument_error(name, fmt::format("value expected str or None, got {}", type_name(item))));
    }
    auto key_text = utf8_of(key);
    if (!key_text) return make_unexpected(rewrap_as_argument_error(name));
    std::optional<std::string> item_text;
    // None becomes an empty optional and "" an optional holding an empty string, so the two stay
    // distinct.
    if (item != Py_None) {
      auto text = utf8_of(item);
      if (!text) return make_unexpected(rewrap_as_argument_error(name));
      item_text = std::move(*text);
    }
    // The map orders entries by key, so the dict's insertion order is not kept.
    out.insert_or_assign(std::move(*key_text), std::move(item_text));
  }
  return out;
}

// Gives a new reference, or null with an exception set. The length is passed, so text with
// embedded NULs is kept whole.
PyObject* to_py_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* to_py_optional_str(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return to_py_str(*text);
}

}  // namespace nolu::py

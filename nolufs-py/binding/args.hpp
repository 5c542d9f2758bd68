#pragma once
// Argument handling of functions, methods and constructors called with
// (args, kwargs): matching the call against a parameter list, and converting
// each argument into a plain C++ value. Matching errors read like CPython's
// own; every conversion failure is a TypeError beginning
// "argument '{name}': ". Needs the interpreter lock.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/error.hpp"
#include "binding/python.hpp"

namespace nolu::py {

struct Param {
  const char* name;
  bool required = false;
  bool keyword_only = false;
};

// Matches positional and keyword arguments (`kwargs` may be null) to
// `params`, in order: `slots[i]` receives parameter i's argument (borrowed)
// or null when it was not given. `callable` names the callee in the errors
// ("RepoConfig()", "validate_layout()").
[[nodiscard]] PyResult<void> match_args(std::string_view callable, std::span<const Param> params, PyObject* args,
                                        PyObject* kwargs, std::span<PyObject*> slots);

// Conversions. `name` is the argument's (or property's) name. An absent
// argument is passed as null; the optional forms take null and None alike.
[[nodiscard]] PyResult<std::string> arg_str(std::string_view name, PyObject* value);
[[nodiscard]] PyResult<std::optional<std::string>> arg_optional_str(std::string_view name, PyObject* value);
// Only True and False: an int is refused.
[[nodiscard]] PyResult<bool> arg_bool(std::string_view name, PyObject* value);
[[nodiscard]] PyResult<std::optional<bool>> arg_optional_bool(std::string_view name, PyObject* value);
// An int in 0..2^64-1.
[[nodiscard]] PyResult<std::uint64_t> arg_u64(std::string_view name, PyObject* value);
[[nodiscard]] PyResult<std::optional<std::uint64_t>> arg_optional_u64(std::string_view name, PyObject* value);
// An int in 0..2^32-1.
[[nodiscard]] PyResult<std::uint32_t> arg_u32(std::string_view name, PyObject* value);
// A float, or anything float() accepts through __float__ or __index__.
[[nodiscard]] PyResult<double> arg_f64(std::string_view name, PyObject* value);
// A sequence (list, tuple, ...) whose items are all str; a str itself is
// refused.
[[nodiscard]] PyResult<std::vector<std::string>> arg_str_sequence(std::string_view name, PyObject* value);

// Bytes: any object with a buffer (bytes, bytearray, memoryview, array,
// ...: its bytes in order, copied directly), or any other sequence of ints
// 0 to 255; a str is refused.
[[nodiscard]] PyResult<std::vector<std::uint8_t>> arg_bytes(std::string_view name, PyObject* value);

// A buffer's bytes in order, as bytes(obj) gives them, whatever its shape,
// strides and indirections: `view` (asked for as PyBUF_FULL_RO) copied into
// `out`, which holds view.len bytes. Adjacent items go in one piece. No
// memory but `out` is used (PyBuffer_ToContiguous copies a strided row
// into a scratch buffer of its own first).
void copy_buffer_bytes(const Py_buffer& view, std::uint8_t* out) noexcept;

// A buffer exported by an object, released when this goes.
class BufferExport {
 public:
  BufferExport() = default;
  BufferExport(const BufferExport&) = delete;
  BufferExport& operator=(const BufferExport&) = delete;
  ~BufferExport() {
    if (held_) PyBuffer_Release(&view_);
  }
  // PyObject_GetBuffer of `object` with `flags` (its error set on failure).
  [[nodiscard]] bool get(PyObject* object, int flags) {
    held_ = PyObject_GetBuffer(object, &view_, flags) == 0;
    return held_;
  }
  [[nodiscard]] const Py_buffer& view() const noexcept { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// A dict whose keys are str and whose values are str or None.
[[nodiscard]] PyResult<std::map<std::string, std::optional<std::string>>> arg_str_dict(std::string_view name,
                                                                                       PyObject* value);

// A new str from UTF-8 text (invalid sequences replaced).
[[nodiscard]] PyObject* to_py_str(std::string_view text);
// None for nullopt.
[[nodiscard]] PyObject* to_py_optional_str(const std::optional<std::string>& text);

}  // namespace nolu::py

#pragma once
// The description of a Python exception, built without the interpreter
// lock (on runtime threads, from the core's typed errors) and turned into an
// exception object only when it is delivered (errors/raise.hpp). The
// mappings from the core's error types live here; they are pure and total:
// every variant has a class, and the message is always the error's own text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nolu/platform/result.hpp"

namespace nolu::core {
class LLError;
class VfsError;
}  // namespace nolu::core

namespace nolu::py {

// The standard Python exception classes the binding raises.
enum class PyExcKind : std::uint8_t {
  ValueError,
  TypeError,
  FileNotFoundError,
  FileExistsError,
  IsADirectoryError,
  NotADirectoryError,
  NotImplementedError,
  OSError,
  RuntimeError,
};

[[nodiscard]] std::string_view exc_kind_name(PyExcKind kind) noexcept;

struct PyErrorDesc;

// What a method's task yields: its value, or the description of the
// exception to raise.
template <class T>
using TaskResult = Result<T, PyErrorDesc>;

struct PyErrorDesc {
  PyExcKind kind = PyExcKind::RuntimeError;
  // With an errno the exception is built as `cls(errno, message)`, so
  // CPython picks the errno's OSError subclass (EAGAIN: BlockingIOError)
  // and sets `errno` and `strerror`; without, as `cls(message)`.
  std::optional<int> errno_value;
  std::string message;

  friend bool operator==(const PyErrorDesc&, const PyErrorDesc&) = default;
};

// An inode-layer error: NotImplementedError, FileNotFoundError,
// IsADirectoryError, NotADirectoryError, ValueError, or OSError (with the
// errno of Posix, EXDEV for CrossDevice, EBUSY for NamespaceBusy, EAGAIN for
// CheckpointConflict, EROFS for a read-only repository; without errno for
// the rest). The facade's own error maps its `Ll` variant through this.
[[nodiscard]] PyErrorDesc ll_err_to_py(const core::LLError& error);

// A path facade error: ValueError for invalid paths, non-UTF-8 and invalid
// arguments; FileNotFoundError, FileExistsError, IsADirectoryError,
// NotADirectoryError for the path cases of the same meaning;
// NotImplementedError for an unsupported operation; OSError without errno
// for a symlink loop, a name too long and a fault; `Ll` as ll_err_to_py.
// What the asynchronous methods raise for the errors of their tasks.
[[nodiscard]] PyErrorDesc nolu_fs_err_to_py(const core::VfsError& error);

}  // namespace nolu::py

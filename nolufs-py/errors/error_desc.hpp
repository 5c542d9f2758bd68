#pragma once
// The description of a Python exception, built without the interpreter
// lock (on runtime threads, from the core's typed errors) and turned into an
// exception object only when it is delivered (errors/raise.hpp). The
// mappings from the core's error types live here; they are pure and total:
// every variant has a class, and the message is the error's own text (an
// inode-layer error's naming the call's paths where it would name an inode
// by number), except for a failed system call's number, said as the system
// says it, and a refusal of the service or content refused for its size,
// said in words of the call: never the service's status text or the
// protocol's words. An OSError's message leaves the call's path to its file
// name, which Python shows after it.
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
  // With an errno the exception is built as `cls(errno, message, filename,
  // None, filename2)`, so CPython picks the errno's OSError subclass
  // (EAGAIN: BlockingIOError) and sets `errno`, `strerror` and the file
  // names (None when absent); without, as `cls(message)`. Every OSError
  // the module raises has one.
  std::optional<int> errno_value;
  std::string message;
  std::optional<std::string> filename = std::nullopt;
  std::optional<std::string> filename2 = std::nullopt;

  friend bool operator==(const PyErrorDesc&, const PyErrorDesc&) = default;
};

// The paths a call was given, as its caller passed them, for the errors it
// raises: the one it acts on (a link made, a copy's or move's source) and
// the second of a copy or move. Empty when the call names none.
struct CallPaths {
  std::string_view path;
  std::string_view other = {};
};

// What a failure of the service or of a system call is, in words of the
// call: a refusal of the service by its kind ("the service denied
// permission", "the service could not be reached"), never its status
// text, an object's id or the protocol's words; a failed system call's
// errno as the system says it. nullopt for any other error, whose own text
// says it. The messages of ll_err_to_py, and of the shell's commands
// (nolu_fs_err_to_io), which name the path themselves.
[[nodiscard]] std::optional<std::string> failure_words(const core::LLError& error);

// An inode-layer error: NotImplementedError, FileNotFoundError (ENOENT, also
// for a repository or organisation that is not there), IsADirectoryError
// (EISDIR), NotADirectoryError (ENOTDIR), ValueError, or
// OSError: with the errno of Posix, EXDEV for CrossDevice, EBUSY for
// NamespaceBusy, EAGAIN for CheckpointConflict, EROFS for a read-only
// repository, EFBIG for content too large (refused by the client's limits
// or the service's: "file too large: ..."), ENOTEMPTY,
// ELOOP, ESTALE for a presentation or a write
// overtaken by another writer's change, a failed system call's own errno,
// and EIO for the rest (the service's and the store's failures). The
// message is the error's own text, inodes named by `paths`
// (VfsError::to_string_at); the OSErrors carry `paths` as file names.
[[nodiscard]] PyErrorDesc ll_err_to_py(const core::LLError& error, CallPaths paths = {});

// A path facade error: ValueError for invalid paths, non-UTF-8 and invalid
// arguments; FileNotFoundError (ENOENT), FileExistsError (EEXIST),
// IsADirectoryError (EISDIR), NotADirectoryError (ENOTDIR) for the path
// cases of the same meaning; NotImplementedError for an unsupported
// operation; OSError with ELOOP for a symlink loop, ENAMETOOLONG for a name
// too long, EIO for changes a close could not publish and a fault's errno
// (EIO when it has none); `Ll` as ll_err_to_py. What the asynchronous
// methods raise for the errors of their tasks, `paths` being the call's.
[[nodiscard]] PyErrorDesc nolu_fs_err_to_py(const core::VfsError& error, CallPaths paths = {});

}  // namespace nolu::py

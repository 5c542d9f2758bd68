#pragma once
// The two mappings between the facade, the shell interpreter and Python:
// a facade error as the I/O error a shell command sees, and an error that
// ends a shell run as the Python exception `Bash.exec` raises. Pure and
// total, like the mappings in error_desc.hpp; the message is the error's
// own text (naming paths, never inode numbers, where the operation's paths
// are given), or a failure of the service in words of the call.
#include "errors/error_desc.hpp"

namespace nolu::core {
class VfsError;
}  // namespace nolu::core

namespace nolu::shell {
class ShellError;
}  // namespace nolu::shell

namespace nolu::py {

// An I/O error of the kind the facade error's variant means (inside `Ll`,
// the inode layer's variant): not-found (also a repository or organisation
// that is not there), already-exists, is-a-directory,
// not-a-directory, invalid-input (bad paths, arguments, a symlink loop, a
// name too long, configuration), unsupported, would-block (a checkpoint
// conflict), other (everything carrying an errno, stale handles, faults).
// The message is the facade error's text, a layer error's inodes named by
// `paths` (the operation's, as the facade got them; VfsError::to_string_at),
// except for a failure of the service or of a system call: the module's
// words for it (failure_words), which the command prefixes with the path.
[[nodiscard]] shell::ShellError nolu_fs_err_to_io(const core::VfsError& error, CallPaths paths = {});

// A run's error: ValueError for a parse error ("parse error at line L,
// column C: ..." or, without a line, "parse error: ..."), RuntimeError for
// a limit ("bash resource limit exceeded: ..."), a cancellation, execution,
// regex, network and internal errors; an I/O error by its kind alone (it
// carries no path): FileNotFoundError (ENOENT), FileExistsError (EEXIST),
// IsADirectoryError (EISDIR), NotADirectoryError (ENOTDIR), ValueError
// (invalid input or data), NotImplementedError, BlockingIOError (EAGAIN,
// would-block), OSError (EIO, other).
[[nodiscard]] PyErrorDesc shell_err_to_py(const shell::ShellError& error);

}  // namespace nolu::py

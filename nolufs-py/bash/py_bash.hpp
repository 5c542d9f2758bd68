#pragma once
// The classes Bash and ExecResult, and `_NativeNoluFileSystem.bash`, which
// makes a Bash over the filesystem object's facade. Needs the interpreter
// lock.
#include <memory>

#include "binding/error.hpp"
#include "binding/python.hpp"

namespace nolu::core {
class NoluVfs;
}  // namespace nolu::core

namespace nolu::py {

struct ModuleState;

// Creates Bash and ExecResult, in that order, adds them to `module` and
// records them in `state`.
[[nodiscard]] PyResult<void> add_bash_classes(PyObject* module, ModuleState& state);

// The body of `bash(*, env=None, cwd=None, timeout_ms=None)`: converts the
// options (TypeError naming the argument) and returns a new Bash object
// over `vfs`. Nothing runs and nothing is checked against the filesystem.
[[nodiscard]] PyResult<PyObject*> make_bash(const ModuleState& state, const std::shared_ptr<core::NoluVfs>& vfs,
                                            PyObject* args, PyObject* kwargs);

}  // namespace nolu::py

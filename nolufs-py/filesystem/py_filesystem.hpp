#pragma once
// The classes _NativeNoluFileSystem (connect, _close, the path, metadata,
// change and bookmark methods, watch) and _NativeNoluFileSystemWatcher.
// Needs the interpreter lock.
#include "binding/error.hpp"
#include "binding/python.hpp"

namespace nolu::py {

struct ModuleState;

// Creates _NativeNoluFileSystem and _NativeNoluFileSystemWatcher, in that
// order, adds them to `module` and records them in `state`.
[[nodiscard]] PyResult<void> add_filesystem_classes(PyObject* module, ModuleState& state);

}  // namespace nolu::py

#pragma once
// The result classes the filesystem's methods return: FsStat, ChangeInfo,
// CheckpointResult and _NativeWatchEvent. Read-only attributes, no
// constructor: instances are made only by the methods. Their records are
// plain values a task can carry; the objects are made under the interpreter
// lock at delivery.
#include "binding/error.hpp"
#include "binding/python.hpp"
#include "filesystem/records.hpp"
#include "nolu_ll/cache.hpp"

namespace nolu::py {

struct ModuleState;

// Creates FsStat, ChangeInfo, CheckpointResult and _NativeWatchEvent, in
// that order, adds them to `module` and records them in `state`.
[[nodiscard]] PyResult<void> add_result_classes(PyObject* module, ModuleState& state);

// New instances (null with an exception set).
[[nodiscard]] PyObject* make_fs_stat(const ModuleState& state, FsStatRecord record);
[[nodiscard]] PyObject* make_change_info(const ModuleState& state, ChangeInfoRecord record);
[[nodiscard]] PyObject* make_checkpoint_result(const ModuleState& state, CheckpointRecord record);
[[nodiscard]] PyObject* make_watch_event(const ModuleState& state, core::WatchEvent event);

}  // namespace nolu::py

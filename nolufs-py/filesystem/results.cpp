/*
 * Defines four read-only Python classes over plain C++ records and makes their instances. For each
 * class the getters go into a getset table, the table into slots and the slots into a type spec;
 * add_result_classes turns the specs into types and keeps these in the module state. The make
 * functions take the type from that state and box a record in a new object, so they work only once
 * add_result_classes has succeeded. An attribute's Python value is made when it is read, from the
 * boxed record.
 */
#include "filesystem/results.hpp"

#include <utility>

#include "binding/args.hpp"
#include "binding/object.hpp"
#include "module/state.hpp"

namespace nolu::py {

namespace {

// The member pointer is a template argument, so the lambda captures nothing and the field can be a
// compile-time constant.
template <class Rec, bool Rec::*Member>
constexpr ReadOnlyField<Rec> bool_attr(const char* name) {
  return {[](const Rec& r) -> PyObject* { return PyBool_FromLong(r.*Member ? 1 : 0); }, name};
}

// Works as bool_attr does, but a read goes through to_py_str; the record itself keeps the
// std::string.
template <class Rec, std::string Rec::*Member>
constexpr ReadOnlyField<Rec> str_attr(const char* name) {
  return {[](const Rec& r) -> PyObject* { return to_py_str(r.*Member); }, name};
}

// ------------------------------------------------------------------ FsStat

constexpr auto kIsFile = bool_attr<FsStatRecord, &FsStatRecord::is_file>("is_file");
constexpr auto kIsDirectory = bool_attr<FsStatRecord, &FsStatRecord::is_directory>("is_directory");
constexpr auto kIsSymlink = bool_attr<FsStatRecord, &FsStatRecord::is_symbolic_link>("is_symbolic_link");
// unsigned long has at least 32 bits, so it holds every std::uint32_t mode.
constexpr ReadOnlyField<FsStatRecord> kMode{
    [](const FsStatRecord& r) -> PyObject* { return PyLong_FromUnsignedLong(r.mode); }, "mode"};
// The long long form is needed for 64 bits: where unsigned long has 32, a size of 4294967296 would
// otherwise read as 0.
constexpr ReadOnlyField<FsStatRecord> kSize{
    [](const FsStatRecord& r) -> PyObject* { return PyLong_FromUnsignedLongLong(r.size); }, "size"};
constexpr ReadOnlyField<FsStatRecord> kMtimeMs{
    [](const FsStatRecord& r) -> PyObject* { return PyFloat_FromDouble(r.mtime_ms); }, "mtime_ms"};

// Python reads the table up to the all-null entry, and its descriptors point back into it, so the
// table has static storage and must keep that last entry.
PyGetSetDef g_fs_stat_getset[] = {
    readonly_getset_of(kIsFile, "True for a regular file."),
    readonly_getset_of(kIsDirectory, "True for a directory."),
    readonly_getset_of(kIsSymlink, "True for a symbolic link."),
    readonly_getset_of(kMode, "Permission bits (no file-type bits)."),
    readonly_getset_of(kSize, "Size in bytes."),
    readonly_getset_of(kMtimeMs, "Last modification time as epoch milliseconds."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The record type given to the deallocator must be the one the getters and the spec's size use;
// the zero slot ends the list.
PyType_Slot g_fs_stat_slots[] = {
    {Py_tp_doc, const_cast<char*>("Filesystem metadata of a path, from stat() or lstat().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<FsStatRecord>)},
    {Py_tp_getset, g_fs_stat_getset},
    {0, nullptr},
};

// ---------------------------------------------------------------- ChangeInfo

constexpr auto kChangeId = str_attr<ChangeInfoRecord, &ChangeInfoRecord::change_id>("change_id");
constexpr auto kCommitOid = str_attr<ChangeInfoRecord, &ChangeInfoRecord::commit_oid>("commit_oid");

PyGetSetDef g_change_info_getset[] = {
    readonly_getset_of(kChangeId, "The change id (reverse-hex, 32 characters)."),
    readonly_getset_of(kCommitOid, "The change's commit id (40 hexadecimal digits)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_change_info_slots[] = {
    {Py_tp_doc, const_cast<char*>("A change and its current commit.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<ChangeInfoRecord>)},
    {Py_tp_getset, g_change_info_getset},
    {0, nullptr},
};

// ---------------------------------------------------------- CheckpointResult

constexpr auto kSaved = str_attr<CheckpointRecord, &CheckpointRecord::saved_change_oid>("saved_change_oid");
constexpr auto kActive = str_attr<CheckpointRecord, &CheckpointRecord::active_change_oid>("active_change_oid");

PyGetSetDef g_checkpoint_getset[] = {
    readonly_getset_of(kSaved, "The change the checkpoint saved (its change id)."),
    readonly_getset_of(kActive, "The new descendant change, now checked out (its change id)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_checkpoint_slots[] = {
    {Py_tp_doc, const_cast<char*>("The two changes of a checkpoint.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<CheckpointRecord>)},
    {Py_tp_getset, g_checkpoint_getset},
    {0, nullptr},
};

// ---------------------------------------------------------- _NativeWatchEvent

constexpr auto kEventPath = str_attr<core::WatchEvent, &core::WatchEvent::path>("path");
constexpr auto kEventRecursive = bool_attr<core::WatchEvent, &core::WatchEvent::recursive>("recursive");

PyGetSetDef g_watch_event_getset[] = {
    readonly_getset_of(kEventPath, "The changed path (absolute)."),
    readonly_getset_of(kEventRecursive, "True when the whole subtree below `path` changed."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The boxed record is core::WatchEvent itself, so a change to that struct reaches this class's
// getters, deallocator and size.
PyType_Slot g_watch_event_slots[] = {
    {Py_tp_doc, const_cast<char*>("A change made by another writer.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<core::WatchEvent>)},
    {Py_tp_getset, g_watch_event_getset},
    {0, nullptr},
};

// Calling one of these types raises TypeError, and attributes cannot be set on the type. Without
// Py_TPFLAGS_BASETYPE the classes cannot be subclassed either.
constexpr unsigned kResultFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Python splits the name at its last dot: nolu_sdk._native becomes __module__ and FsStat becomes
// __name__. The 0 is the item size, as instances have a fixed size.
PyType_Spec g_fs_stat_spec = {"nolu_sdk._native.FsStat", sizeof(Boxed<FsStatRecord>), 0, kResultFlags,
                              g_fs_stat_slots};
PyType_Spec g_change_info_spec = {"nolu_sdk._native.ChangeInfo", sizeof(Boxed<ChangeInfoRecord>), 0, kResultFlags,
                                  g_change_info_slots};
PyType_Spec g_checkpoint_spec = {"nolu_sdk._native.CheckpointResult", sizeof(Boxed<CheckpointRecord>), 0,
                                 kResultFlags, g_checkpoint_slots};
PyType_Spec g_watch_event_spec = {"nolu_sdk._native._NativeWatchEvent", sizeof(Boxed<core::WatchEvent>), 0,
                                  kResultFlags, g_watch_event_slots};

// Turns the result of box into the C API's convention, where null means failure. The record is
// taken by value and moved on.
template <class Rec>
PyObject* boxed_or_null(PyTypeObject* type, Rec record) {
  auto made = box(type, std::move(record));
  return made ? *made : nullptr;
}

}  // namespace

// A step that fails returns its error at once; types recorded before it stay in `state`, and later
// fields are not assigned.
PyResult<void> add_result_classes(PyObject* module, ModuleState& state) {
  state.fs_stat_type = NOLU_TRY(add_class(module, &g_fs_stat_spec, "FsStat"));
  state.change_info_type = NOLU_TRY(add_class(module, &g_change_info_spec, "ChangeInfo"));
  state.checkpoint_result_type = NOLU_TRY(add_class(module, &g_checkpoint_spec, "CheckpointResult"));
  state.watch_event_type = NOLU_TRY(add_class(module, &g_watch_event_spec, "_NativeWatchEvent"));
  return {};
}

// The record has only scalars, so a move would copy just the same.
PyObject* make_fs_stat(const ModuleState& state, FsStatRecord record) {
  return boxed_or_null(state.fs_stat_type, record);
}
PyObject* make_change_info(const ModuleState& state, ChangeInfoRecord record) {
  return boxed_or_null(state.change_info_type, std::move(record));
}
PyObject* make_checkpoint_result(const ModuleState& state, CheckpointRecord record) {
  return boxed_or_null(state.checkpoint_result_type, std::move(record));
}
PyObject* make_watch_event(const ModuleState& state, core::WatchEvent event) {
  return boxed_or_null(state.watch_event_type, std::move(event));
}

}  // namespace nolu::py

/*
 * Implements the Python classes for a connected filesystem and its change watcher. connect() runs
 * a task whose output is boxed as a FileSystemValue, and the methods reach the facade through that
 * box. A typical call matches and converts its arguments into C++ values on the calling thread,
 * builds a task from them, and returns an awaitable with a converter that turns the task's result
 * into a Python object. resolve_path, watch and bash answer directly instead. Deallocation hands
 * the facade or stream reference to the blocking pool. add_filesystem_classes must have run before
 * watch() can make a watcher, since it fills in the class watch() boxes into.
 */
#include "filesystem/py_filesystem.hpp"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/object.hpp"
#include "bash/py_bash.hpp"
#include "binding/ref.hpp"
#include "bridge/awaitable.hpp"
#include "bridge/delivery.hpp"
#include "bridge/forked.hpp"
#include "bridge/release.hpp"
#include "config/py_config.hpp"
#include "errors/raise.hpp"
#include "filesystem/results.hpp"
#include "filesystem/tasks.hpp"
#include "module/state.hpp"
#include "nolu/sdk/client.hpp"
#include "time/py_time.hpp"
#include "watcher/watch_stream.hpp"

namespace nolu::py {

namespace {

// What a _NativeNoluFileSystem holds: set once by connect, never changed.
struct FileSystemValue {
  // The change and bookmark methods pass this to their tasks next to the caller's `repo`; the
  // methods that take a path use `vfs` alone.
  std::string org;
  // Tasks are given this without moving it out, so the object keeps its own reference, also after
  // _close(), until filesystem_dealloc takes it.
  VfsRef vfs;
};

using WatcherValue = std::shared_ptr<WatchStream>;

// The box must hold exactly a FileSystemValue, which is true of objects made by ToFileSystem. The
// reference points into `self` and is good only while the object lives, so what a task needs is
// passed to the task and not reached through `self` later.
FileSystemValue& fs_of(PyObject* self) { return unbox<FileSystemValue>(self); }
// Goes by the object's exact class. The classes here lack Py_TPFLAGS_BASETYPE, so Python cannot
// subclass them and Py_TYPE(self) is the class that add_filesystem_classes made.
const ModuleState& state_of(PyObject* self) { return module_state_of(Py_TYPE(self)); }

// Matches the call against `params` and returns the slots.
template <std::size_t N>
PyResult<std::array<PyObject*, N>> matched(std::string_view callable, const std::array<Param, N>& params,
                                           PyObject* args, PyObject* kwargs) {
  // The slots start out null, and one whose optional argument the call leaves out stays null;
  // fs_list_changes and fs_move_bookmark test for that to apply their defaults. Nothing here
  // releases a slot, so the pointers are for use during the call only.
  std::array<PyObject*, N> slots{};
  NOLU_TRY_VOID(match_args(callable, params, args, kwargs, slots));
  return slots;
}

// ------------------------------------------------------------- conversions

PyObject* bytes_to_py(std::vector<std::uint8_t>&& bytes) {
  // Copies the bytes into a new object. An empty file works too: with a size of 0 Python returns
  // the empty bytes object and does not look at the pointer, which an empty vector may give as
  // null.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* bool_to_py(bool&& value) { return PyBool_FromLong(value ? 1 : 0); }

// Takes an rvalue, like the other converters, because a result is converted once and then dropped.
// A null return from a converter means that a Python exception is set.
PyObject* str_to_py(std::string&& text) { return to_py_str(text); }

PyObject* str_list_to_py(std::vector<std::string>&& items) {
  // The list is made at full length with null slots that the loop fills. If an item fails, Ref
  // drops the half-filled list, which Python allows: it releases the items set so far and skips
  // the null slots.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py_str(items[i]);
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to `item`, so the item must not be released here as
    // well.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* metadata_to_py(core::XattrMap&& map) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    // Unlike PyList_SetItem, PyDict_SetItem takes its own references to key and value. Both are
    // therefore held in a Ref, which gives up ours at the end of each round and also when only one
    // of the two could be made.
    Ref k = Ref::steal(to_py_str(key));
    Ref v = Ref::steal(to_py_str(value));
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The result classes are made with the module's state, which outlives
// every delivery (delivery stops touching Python before the module dies).
struct ToFsStat {
  const ModuleState* state;
  PyObject* operator()(FsStatRecord&& record) const { return make_fs_stat(*state, record); }
};
struct ToChangeInfo {
  const ModuleState* state;
  PyObject* operator()(ChangeInfoRecord&& record) const { return make_change_info(*state, std::move(record)); }
};
struct ToCheckpointResult {
  const ModuleState* state;
  PyObject* operator()(CheckpointRecord&& record) const { return make_checkpoint_result(*state, std::move(record)); }
};
struct ToChangeInfoList {
  const ModuleState* state;
  // Same scheme as str_list_to_py. Each record is moved into its item, so `records` holds nothing
  // useful afterwards, and a failure part of the way returns null without a partial list.
  PyObject* operator()(std::vector<ChangeInfoRecord>&& records) const {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
      PyObject* item = make_change_info(*state, std::move(records[i]));
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
};
struct ToFileSystem {
  PyTypeObject* type;
  // Runs once the connect task has succeeded, and is the one place here that makes a filesystem
  // object. If boxing fails, null passes on the Python error.
  PyObject* operator()(ConnectOutput&& out) const {
    auto made = box(type, FileSystemValue{std::move(out.org), std::move(out.vfs)});
    return made ? *made : nullptr;
  }
};
struct ToWatchEvent {
  const ModuleState* state;
  PyObject* operator()(std::optional<core::WatchEvent>&& event) const {
    // No event means that the stream has ended, not that an error occurred. Python sees it as
    // None, so a consumer calls next() until it gets None.
    if (!event) Py_RETURN_NONE;
    return make_watch_event(*state, std::move(*event));
  }
};

// Raises a ValueError of a check the methods make themselves.
PyErrSet value_error(const std::string& message) { return set_error(PyExc_ValueError, message); }

// The revision of `bookmark` / `change_id`; "specify either bookmark or
// change_id" when neither is given.
PyResult<vcs::Rev> required_rev(std::optional<std::string> bookmark, std::optional<std::string> change_id) {
  // The result has two layers. The outer one fails when the arguments do not make a revision, and
  // its error is the text of the ValueError; the inner optional is empty when neither argument was
  // given, which is an error here.
  auto rev = parse_rev(std::move(bookmark), std::move(change_id));
  if (!rev) return make_unexpected(value_error(rev.error()));
  if (!*rev) return make_unexpected(value_error("specify either bookmark or change_id"));
  // The first star opens the result and the second the optional; both were checked above.
  return std::move(**rev);
}

// ------------------------------------------------------- connect and _close

PyObject* fs_connect(PyObject* type, PyObject* args, PyObject* kwargs) noexcept {
  // The return type is spelled out because the body leaves in different ways: NOLU_TRY returns an
  // error early, while the last line returns the awaitable. A lambda with a single return can
  // leave it to deduction.
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 1> params = {Param{"config", true, false}};
    auto slots = NOLU_TRY(matched("connect()", params, args, kwargs));
    // connect is registered with METH_CLASS, so the first argument is the class and not an
    // instance. It gives the module state for reading the config and is also the type that the
    // result is boxed in.
    auto* fs_type = reinterpret_cast<PyTypeObject*>(type);
    // The config is converted into a C++ record before gRPC is started, so a bad config raises
    // from the call itself with nothing begun.
    NoluConfigRecord record = NOLU_TRY(nolu_config_arg(module_state_of(fs_type), "config", slots[0]));
    // gRPC's start runs beside the runtime's and the connect's own.
    sdk::start_grpc_early();
    return spawn_awaitable<ConnectOutput>(connect_task(std::move(record)), ToFileSystem{fs_type});
  });
}

PyObject* fs_close(PyObject* self, PyObject*) noexcept {
  return entry([&] { return spawn_awaitable(close_task(fs_of(self).vfs)); });
}

// ---------------------------------------------------------- reading by path

// A method of one `path` argument whose task is `make(vfs, path)`. Its
// first steps run on the loop's thread only for tasks that do little before
// they ask the service or answer (a lookup along the path, a request
// started, a buffered file's bytes copied).
template <class T, class Convert>
PyResult<PyObject*> path_method(std::string_view callable, PyObject* self, PyObject* args, PyObject* kwargs,
                                platform::Task<TaskResult<T>> (*make)(VfsRef, std::string), Convert convert,
                                FirstSteps first = FirstSteps::runtime) {
  // All methods that come through here share this one table, since they take the same single
  // argument; `callable` is what makes their error texts differ.
  static constexpr std::array<Param, 1> params = {Param{"path", true, false}};
  auto slots = NOLU_TRY(matched(callable, params, args, kwargs));
  // The path is converted before the task is made, so a wrong argument raises at the call and not
  // when the awaitable is awaited.
  std::string path = NOLU_TRY(arg_str("path", slots[0]));
  auto work = make(fs_of(self).vfs, std::move(path));
  // FirstSteps::here starts the task on the calling thread, which is the event loop's. A task that
  // hashes, compresses or copies much before its first wait would hold up everything else on that
  // loop, so `runtime` is the default and `here` has to be asked for.
  if (first == FirstSteps::here) return spawn_awaitable_here<T>(std::move(work), std::move(convert));
  return spawn_awaitable<T>(std::move(work), std::move(convert));
}

PyObject* fs_read(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] { return path_method("read()", self, args, kwargs, &read_task, &bytes_to_py, FirstSteps::here); });
}
PyObject* fs_exists(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry(
      [&] { return path_method("exists()", self, args, kwargs, &exists_task, &bool_to_py, FirstSteps::here); });
}
// path_method takes a plain function pointer of (vfs, path), which has no room for the flag that
// tells stat from lstat. This function and the next one fix the flag, and are otherwise the same
// stat_task.
platform::Task<TaskResult<FsStatRecord>> stat_following(VfsRef vfs, std::string path) {
  return stat_task(std::move(vfs), std::move(path), true);
}
platform::Task<TaskResult<FsStatRecord>> stat_not_following(VfsRef vfs, std::string path) {
  return stat_task(std::move(vfs), std::move(path), false);
}
PyObject* fs_stat(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    return path_method("stat()", self, args, kwargs, &stat_following, ToFsStat{&state_of(self)}, FirstSteps::here);
  });
}
PyObject* fs_lstat(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    return path_method("lstat()", self, args, kwargs, &stat_not_following, ToFsStat{&state_of(self)},
                       FirstSteps::here);
  });
}
// Leaves `first` at its default, unlike the other readers by path, so the listing runs on the
// runtime's threads from its first step.
PyObject* fs_readdir(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] { return path_method("readdir()", self, args, kwargs, &readdir_task, &str_list_to_py); });
}
PyObject* fs_realpath(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry(
      [&] { return path_method("realpath()", self, args, kwargs, &realpath_task, &str_to_py, FirstSteps::here); });
}
PyObject* fs_readlink(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry(
      [&] { return path_method("readlink()", self, args, kwargs, &readlink_task, &str_to_py, FirstSteps::here); });
}
PyObject* fs_get_metadata(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    return path_method("get_metadata()", self, args, kwargs, &get_metadata_task, &metadata_to_py, FirstSteps::here);
  });
}

// write(path, content) and append(path, content).
constexpr std::size_t kWriteHereBytes = 64 * 1024;
// A bytes object larger than this is held by the task rather than copied:
// bytes never change, and releasing one costs a trip to the delivery
// thread, which only pays for itself above a copy of this size.
constexpr Py_ssize_t kHeldBytesObject = 1024 * 1024;

// Content at least this large whose verdict on its size is not known yet
// (a repository not walked since start) has what decides it learned in the
// background, so that a later call refuses such content before copying it.
// This call does not wait for that: the loop's thread would be held while
// the service answers, for as long as it takes. Smaller content costs
// little to copy, and the write's own walk learns the same.
constexpr std::uint64_t kLearnLimitsAbove = 16 * 1024 * 1024;

// Starts learning what decides the verdict on content for `path`; returns
// at once. Not in a forked child (refuse_in_forked_child first).
void learn_size_limits_later(const VfsRef& vfs, std::string path) {
  // The closure has its own facade reference and its own path, so neither depends on the Python
  // call that started it. Nobody awaits the task; what it learns shows only in the verdict that a
  // later content_arg gets from size_verdict.
  platform::spawn_detached([vfs, path = std::move(path)]() -> platform::Task<void> {
    co_await vfs->learn_size_limits(path);
  });
}

// The content argument as the call takes it: the bytes it holds now, or,
// for content the write would refuse as too large, only its size.
struct CallContent {
  ContentBytes bytes;
  // When this is set, `bytes` is empty and must not be written. It has to be tested first, because
  // empty bytes are also valid content: write(path, b"") gives no `too_large` and zero bytes, and
  // without this field a refused write could not be told from one that empties the file.
  std::optional<std::uint64_t> too_large;
};

// Any object with a buffer (bytes, bytearray, memoryview, array, ...) is its
// bytes in order, whatever its strides, its size known before anything is
// copied: content over the limit the path's repository is known to have
// (NoluVfs::size_verdict) is not copied at all. Other content is copied
// now, once, into memory the write owns (a bytes object over
// kHeldBytesObject is held instead), and the caller's buffer is released
// before the call returns: what is written is the content as it was at the
// call, and a bytearray can be resized as soon as the call returns. Content
// whose verdict is not known yet is taken so too, and the write refuses it
// if it is too large. Any other sequence of ints is copied as arg_bytes
// converts it.
PyResult<CallContent> content_arg(PyObject* value, const VfsRef& vfs, const std::string& path) {
  // Objects without a buffer, such as a list of ints, have no size that could be checked before
  // they are converted, so they go through arg_bytes whole and the write itself judges their size.
  if (value == nullptr || !PyObject_CheckBuffer(value)) {
    return CallContent{ContentBytes::owning(NOLU_TRY(arg_bytes("content", value))), std::nullopt};
  }
  // Holds the caller's buffer for the rest of this function and gives it back on every way out.
  // While it is held a bytearray refuses to be resized, so it must not travel with the task.
  BufferExport exported;
  // PyBUF_FULL_RO accepts read-only and non-contiguous buffers alike, so a memoryview with a step,
  // such as view[::2], gets through here and is put in order by copy_buffer_bytes.
  if (!exported.get(value, PyBUF_FULL_RO)) return make_unexpected(rewrap_as_argument_error("content"));
  const Py_buffer& view = exported.view();
  const auto size = static_cast<std::size_t>(view.len);
  const core::NoluVfs::SizeVerdict verdict = vfs->size_verdict(path, size);
  // For example, 16,777,216 bytes (16 MiB) with an unknown verdict start the background lookup,
  // and one byte less does not. In both cases the call goes on and takes the content, since
  // Unknown is not a refusal.
  if (verdict == core::NoluVfs::SizeVerdict::Unknown && size >= kLearnLimitsAbove) {
    // The lookup spawns a task on the runtime, which must not happen in a forked child, so the
    // check comes before the spawn and its error ends the call.
    NOLU_TRY_VOID(refuse_in_forked_child());
    learn_size_limits_later(vfs, path);
  }
  // Returns before any copy, so refused content costs no memory however large it is. Its size is
  // kept for too_large_task, which is given it in place of the bytes.
  if (verdict == core::NoluVfs::SizeVerdict::Refused) return CallContent{ContentBytes{}, size};
  // Only a bytes object may be held, because its contents cannot change; a bytearray of any size
  // is copied. With the limit at 1,048,576, an object of exactly that size is still copied and one
  // of 1,048,577 bytes is held.
  if (PyBytes_Check(value) && view.len > kHeldBytesObject) {
    // The object keeps its bytes where they are until it is released.
    std::shared_ptr<const void> owner(Ref::borrow(value).release(), [](PyObject* object) { release_later(object); });
    return CallContent{ContentBytes{std::span(static_cast<const std::uint8_t*>(view.buf), size), std::move(owner)},
                       std::nullopt};
  }
  // The memory is left uninitialised, which saves clearing bytes that are overwritten at once.
  // copy_buffer_bytes has to fill all `size` of them, in logical order, before the array is handed
  // on.
  auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  copy_buffer_bytes(view, copy.get());
  return CallContent{ContentBytes::owning(std::move(copy), size), std::nullopt};
}

// Shared by write() and append(). The path is only read by content_arg, for the size verdict, and
// is moved into the task afterwards, so that order must stay.
PyResult<PyObject*> content_method(std::string_view callable, PyObject* args, PyObject* kwargs, PyObject* self,
                                   bool append) {
  static constexpr std::array<Param, 2> params = {Param{"path", true, false}, Param{"content", true, false}};
  auto slots = NOLU_TRY(matched(callable, params, args, kwargs));
  std::string path = NOLU_TRY(arg_str("path", slots[0]));
  // A reference into the boxed value, not a copy; it holds because the caller keeps `self` alive
  // during the call.
  const VfsRef& vfs = fs_of(self).vfs;
  CallContent content = NOLU_TRY(content_arg(slots[1], vfs, path));
  // A write replaces the file with `content`: when that is small, its first
  // steps (buffered, its operation started) take microseconds, so they run
  // on the loop's thread, as does a refusal's walk. A large one hashes and
  // compresses its bytes on the runtime's, and so does an append, whose
  // publication carries the whole file however little it adds.
  const bool here = !append && content.too_large.value_or(content.bytes.bytes.size()) <= kWriteHereBytes;
  // Exactly one branch is evaluated, so `path` and the bytes are moved at most once although they
  // appear in several. The refusal is tested first: otherwise its empty bytes would be written as
  // if they were the content.
  platform::Task<TaskResult<void>> work =
      content.too_large ? too_large_task(vfs, std::move(path), *content.too_large, append)
      : append          ? append_task(vfs, std::move(path), std::move(content.bytes))
                        : write_task(vfs, std::move(path), std::move(content.bytes));
  if (here) return spawn_awaitable_here(std::move(work));
  return spawn_awaitable(std::move(work));
}

PyObject* fs_write(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] { return content_method("write()", args, kwargs, self, false); });
}
PyObject* fs_append(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] { return content_method("append()", args, kwargs, self, true); });
}

PyObject* fs_mkdir(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    // In a Param the first flag marks an argument that must be given and the second one that can
    // be passed by keyword only. So `path` is required and may be positional, while `recursive`
    // may be left out but must be named: mkdir("/a", recursive=True).
    static constexpr std::array<Param, 2> params = {Param{"path", true, false}, Param{"recursive", false, true}};
    auto slots = NOLU_TRY(matched("mkdir()", params, args, kwargs));
    std::string path = NOLU_TRY(arg_str("path", slots[0]));
    // arg_optional_bool keeps "not given" apart from False; for this method the two mean the same,
    // so they are folded together here.
    const bool recursive = NOLU_TRY(arg_optional_bool("recursive", slots[1])).value_or(false);
    return spawn_awaitable(mkdir_task(fs_of(self).vfs, std::move(path), recursive));
  });
}

PyObject* fs_symlink(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 2> params = {Param{"target", true, false}, Param{"link", true, false}};
    auto slots = NOLU_TRY(matched("symlink()", params, args, kwargs));
    std::string target = NOLU_TRY(arg_str("target", slots[0]));
    std::string link = NOLU_TRY(arg_str("link", slots[1]));
    return spawn_awaitable(symlink_task(fs_of(self).vfs, std::move(target), std::move(link)));
  });
}

PyObject* fs_cp(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    // Both paths are positional and of the same type, so their order in this table is the call's
    // order. Swapping the entries would silently swap source and destination for callers that do
    // not name them.
    static constexpr std::array<Param, 3> params = {Param{"src", true, false}, Param{"dest", true, false},
                                                    Param{"recursive", false, true}};
    auto slots = NOLU_TRY(matched("cp()", params, args, kwargs));
    std::string src = NOLU_TRY(arg_str("src", slots[0]));
    std::string dest = NOLU_TRY(arg_str("dest", slots[1]));
    const bool recursive = NOLU_TRY(arg_optional_bool("recursive", slots[2])).value_or(false);
    return spawn_awaitable(cp_task(fs_of(self).vfs, std::move(src), std::move(dest), recursive));
  });
}

PyObject* fs_mv(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 2> params = {Param{"src", true, false}, Param{"dest", true, false}};
    auto slots = NOLU_TRY(matched("mv()", params, args, kwargs));
    std::string src = NOLU_TRY(arg_str("src", slots[0]));
    std::string dest = NOLU_TRY(arg_str("dest", slots[1]));
    return spawn_awaitable(mv_task(fs_of(self).vfs, std::move(src), std::move(dest)));
  });
}

PyObject* fs_chmod(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 2> params = {Param{"path", true, false}, Param{"mode", true, false}};
    auto slots = NOLU_TRY(matched("chmod()", params, args, kwargs));
    std::string path = NOLU_TRY(arg_str("path", slots[0]));
    // The mode goes to the task as an unsigned 32-bit number, and no bits are masked off here.
    const std::uint32_t mode = NOLU_TRY(arg_u32("mode", slots[1]));
    return spawn_awaitable(chmod_task(fs_of(self).vfs, std::move(path), mode));
  });
}

PyObject* fs_utimes(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 3> params = {Param{"path", true, false}, Param{"atime_ms", true, false},
                                                    Param{"mtime_ms", true, false}};
    auto slots = NOLU_TRY(matched("utimes()", params, args, kwargs));
    std::string path = NOLU_TRY(arg_str("path", slots[0]));
    // Both times are converted before the task is made, so a bad `mtime_ms` raises with nothing
    // changed, rather than after the access time was already set.
    const core::WallTime atime = NOLU_TRY(arg_wall_time("atime_ms", slots[1]));
    const core::WallTime mtime = NOLU_TRY(arg_wall_time("mtime_ms", slots[2]));
    return spawn_awaitable(utimes_task(fs_of(self).vfs, std::move(path), atime, mtime));
  });
}

PyObject* fs_rm(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 3> params = {Param{"path", true, false}, Param{"recursive", false, true},
                                                    Param{"force", false, true}};
    auto slots = NOLU_TRY(matched("rm()", params, args, kwargs));
    std::string path = NOLU_TRY(arg_str("path", slots[0]));
    // The two flags are independent and are passed on as they are; how `recursive` and `force` act
    // together is up to rm_task.
    const bool recursive = NOLU_TRY(arg_optional_bool("recursive", slots[1])).value_or(false);
    const bool force = NOLU_TRY(arg_optional_bool("force", slots[2])).value_or(false);
    return spawn_awaitable(rm_task(fs_of(self).vfs, std::move(path), recursive, force));
  });
}

PyObject* fs_set_metadata(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 2> params = {Param{"path", true, false}, Param{"entries", true, false}};
    auto slots = NOLU_TRY(matched("set_metadata()", params, args, kwargs));
    std::string path = NOLU_TRY(arg_str("path", slots[0]));
    // The dict becomes C++ entries during the call, so the task never touches the Python object,
    // and a change the caller makes to the dict while awaiting has no effect on what is applied.
    core::MetadataEntries entries = NOLU_TRY(arg_str_dict("entries", slots[1]));
    return spawn_awaitable(set_metadata_task(fs_of(self).vfs, std::move(path), std::move(entries)));
  });
}

PyObject* fs_clear_metadata(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    // The task yields no value, so there is nothing to convert and NoConversion fills the
    // converter's place.
    return path_method("clear_metadata()", self, args, kwargs, &clear_metadata_task, detail::NoConversion{});
  });
}

PyObject* fs_resolve_path(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 2> params = {Param{"base", true, false}, Param{"path", true, false}};
    auto slots = NOLU_TRY(matched("resolve_path()", params, args, kwargs));
    std::string base = NOLU_TRY(arg_str("base", slots[0]));
    std::string path = NOLU_TRY(arg_str("path", slots[1]));
    // Called directly and not as a task: the method returns a str, not an awaitable, and its
    // errors raise at the call. The arguments are passed without moving, because `path` is needed
    // again on the next line.
    auto resolved = fs_of(self).vfs->resolve_path(base, path);
    // The text of the error names `path` as the caller gave it, not `base`.
    if (!resolved) return make_unexpected(raise(nolu_fs_err_to_py(resolved.error(), {path})));
    return to_py_str(*resolved);
  });
}

// ------------------------------------------------------ changes, bookmarks

PyObject* fs_new_change(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 4> params = {Param{"repo", true, false}, Param{"bookmark", false, true},
                                                    Param{"change_id", false, true}, Param{"message", false, true}};
    auto slots = NOLU_TRY(matched("new_change()", params, args, kwargs));
    std::string repo = NOLU_TRY(arg_str("repo", slots[0]));
    auto bookmark = NOLU_TRY(arg_optional_str("bookmark", slots[1]));
    auto change_id = NOLU_TRY(arg_optional_str("change_id", slots[2]));
    auto message = NOLU_TRY(arg_optional_str("message", slots[3]));
    // Comes after the conversions, so an argument of the wrong type is reported before a missing
    // revision. It also runs before the task is made, so a call with neither `bookmark` nor
    // `change_id` raises at once and creates no change.
    vcs::Rev rev = NOLU_TRY(required_rev(std::move(bookmark), std::move(change_id)));
    const FileSystemValue& fs = fs_of(self);
    return spawn_awaitable<std::string>(
        new_change_task(fs.vfs, fs.org, std::move(repo), std::move(rev), std::move(message)), &str_to_py);
  });
}

PyObject* fs_edit_change(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 3> params = {Param{"repo", true, false}, Param{"bookmark", false, true},
                                                    Param{"change_id", false, true}};
    auto slots = NOLU_TRY(matched("edit_change()", params, args, kwargs));
    std::string repo = NOLU_TRY(arg_str("repo", slots[0]));
    auto bookmark = NOLU_TRY(arg_optional_str("bookmark", slots[1]));
    auto change_id = NOLU_TRY(arg_optional_str("change_id", slots[2]));
    // The same rule as in new_change(): without a revision there is no default such as the current
    // one, and the call raises.
    vcs::Rev rev = NOLU_TRY(required_rev(std::move(bookmark), std::move(change_id)));
    const FileSystemValue& fs = fs_of(self);
    return spawn_awaitable<std::string>(edit_change_task(fs.vfs, fs.org, std::move(repo), std::move(rev)),
                                        &str_to_py);
  });
}

// A method of one `repo` argument.
PyResult<std::string> repo_arg(std::string_view callable, PyObject* args, PyObject* kwargs) {
  // Gives current_change() and list_bookmarks() the same parsing; `callable` keeps their error
  // texts apart.
  static constexpr std::array<Param, 1> params = {Param{"repo", true, false}};
  auto slots = NOLU_TRY(matched(callable, params, args, kwargs));
  return arg_str("repo", slots[0]);
}

PyObject* fs_current_change(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    std::string repo = NOLU_TRY(repo_arg("current_change()", args, kwargs));
    const FileSystemValue& fs = fs_of(self);
    // The converter gets the address of the module state, not a copy, since it runs later, when
    // the result is delivered.
    return spawn_awaitable<ChangeInfoRecord>(current_change_task(fs.vfs, fs.org, std::move(repo)),
                                             ToChangeInfo{&state_of(self)});
  });
}

PyObject* fs_checkpoint(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    // Neither flag is set for `message`, so it is optional and may also be positional:
    // checkpoint("r", "text") works, whereas new_change() takes its message by keyword only.
    static constexpr std::array<Param, 2> params = {Param{"repo", true, false}, Param{"message", false, false}};
    auto slots = NOLU_TRY(matched("checkpoint()", params, args, kwargs));
    std::string repo = NOLU_TRY(arg_str("repo", slots[0]));
    // Passed on as an optional and not folded into an empty string, because the two differ: no
    // message keeps the change's description, while "" replaces it with an empty one.
    auto message = NOLU_TRY(arg_optional_str("message", slots[1]));
    const FileSystemValue& fs = fs_of(self);
    return spawn_awaitable<CheckpointRecord>(checkpoint_task(fs.vfs, fs.org, std::move(repo), std::move(message)),
                                             ToCheckpointResult{&state_of(self)});
  });
}

PyObject* fs_list_changes(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 2> params = {Param{"repo", true, false}, Param{"limit", false, true}};
    auto slots = NOLU_TRY(matched("list_changes()", params, args, kwargs));
    std::string repo = NOLU_TRY(arg_str("repo", slots[0]));
    std::uint64_t limit = 50;
    // Only a limit that was left out gives 50. Any object the caller passes goes through arg_u64,
    // None included, unlike the arguments read with arg_optional_str. A limit of 0 reaches the
    // task as 0, which the method documents as no cap.
    if (slots[1] != nullptr) limit = NOLU_TRY(arg_u64("limit", slots[1]));
    const FileSystemValue& fs = fs_of(self);
    return spawn_awaitable<std::vector<ChangeInfoRecord>>(list_changes_task(fs.vfs, fs.org, std::move(repo), limit),
                                                          ToChangeInfoList{&state_of(self)});
  });
}

PyObject* fs_list_bookmarks(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    std::string repo = NOLU_TRY(repo_arg("list_bookmarks()", args, kwargs));
    const FileSystemValue& fs = fs_of(self);
    return spawn_awaitable<std::vector<std::string>>(list_bookmarks_task(fs.vfs, fs.org, std::move(repo)),
                                                     &str_list_to_py);
  });
}

PyObject* fs_create_bookmark(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 2> params = {Param{"repo", true, false}, Param{"name", true, false}};
    auto slots = NOLU_TRY(matched("create_bookmark()", params, args, kwargs));
    std::string repo = NOLU_TRY(arg_str("repo", slots[0]));
    std::string name = NOLU_TRY(arg_str("name", slots[1]));
    const FileSystemValue& fs = fs_of(self);
    return spawn_awaitable(create_bookmark_task(fs.vfs, fs.org, std::move(repo), std::move(name)));
  });
}

PyObject* fs_move_bookmark(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    // Three names or ids stand first and are all required strings, so they are told apart by
    // position alone; `allow_backwards` may follow as a fourth positional argument or be named.
    static constexpr std::array<Param, 4> params = {Param{"repo", true, false}, Param{"name", true, false},
                                                    Param{"change_id", true, false},
                                                    Param{"allow_backwards", false, false}};
    auto slots = NOLU_TRY(matched("move_bookmark()", params, args, kwargs));
    std::string repo = NOLU_TRY(arg_str("repo", slots[0]));
    std::string name = NOLU_TRY(arg_str("name", slots[1]));
    std::string change_id = NOLU_TRY(arg_str("change_id", slots[2]));
    bool allow_backwards = false;
    // The default is False, so a move backwards has to be asked for explicitly.
    if (slots[3] != nullptr) allow_backwards = NOLU_TRY(arg_bool("allow_backwards", slots[3]));
    // A change id is required here, so it is always passed and the case of neither argument given,
    // which required_rev turns into an error, is not tested for. An id that does not parse still
    // raises ValueError before any task is made.
    auto rev = parse_rev(std::nullopt, std::move(change_id));
    if (!rev) return make_unexpected(value_error(rev.error()));
    const FileSystemValue& fs = fs_of(self);
    return spawn_awaitable(move_bookmark_task(fs.vfs, fs.org, std::move(repo), std::move(name), std::move(**rev),
                                              allow_backwards));
  });
}

// ------------------------------------------------------------------- watch

PyObject* fs_watch(PyObject* self, PyObject*) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    // Comes first, so that a forked child gets an error before a subscription is made.
    NOLU_TRY_VOID(refuse_in_forked_child());
    // Shared, because the watcher object is not the only holder: every next() and close() still
    // running has a reference of its own.
    auto stream = std::make_shared<WatchStream>(fs_of(self).vfs->watch());
    return box(state_of(self).watcher_type, WatcherValue(std::move(stream)));
  });
}

PyObject* watcher_next(PyObject* self, PyObject*) noexcept {
  return entry([&] {
    // Copies the shared_ptr, so the stream stays alive until the awaitable is done, even if Python
    // drops the watcher in the meantime.
    WatcherValue stream = unbox<WatcherValue>(self);
    // The stream is a parameter and not a capture on purpose. A coroutine's parameters are kept in
    // its frame, while captures belong to the lambda object, which is gone when this function
    // returns and the task may still be running.
    auto task = [](WatcherValue held) -> platform::Task<TaskResult<std::optional<core::WatchEvent>>> {
      co_return co_await held->next();
    };
    return spawn_awaitable<std::optional<core::WatchEvent>>(task(std::move(stream)), ToWatchEvent{&state_of(self)});
  });
}

PyObject* watcher_close(PyObject* self, PyObject*) noexcept {
  return entry([&] {
    WatcherValue stream = unbox<WatcherValue>(self);
    // Takes the stream as a parameter for the same reason as in watcher_next. It reports plain
    // success once close() has finished, so Python's await returns only after the stream is
    // closed.
    auto task = [](WatcherValue held) -> platform::Task<TaskResult<void>> {
      co_await held->close();
      co_return TaskResult<void>();
    };
    return spawn_awaitable(task(std::move(stream)));
  });
}

PyObject* fs_bash(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    NOLU_TRY_VOID(refuse_in_forked_child());
    // The arguments are handed over unparsed, as make_bash does its own matching. The interpreter
    // gets this object's facade, so its commands work on the same filesystem as the methods here,
    // and the object is returned directly, not as an awaitable.
    return make_bash(state_of(self), fs_of(self).vfs, args, kwargs);
  });
}

// ------------------------------------------------------------ deallocation

// The last reference to the facade (or the subscription) may be the one
// this object holds; dropping it can wait for the inode layer's tasks, so
// it goes to the blocking pool.
template <class T, class F>
void dealloc_releasing(PyObject* self, F take_last) noexcept {
  // Read before anything is freed, because `self` can no longer be asked for its type after
  // free_fn.
  PyTypeObject* type = Py_TYPE(self);
  auto* boxed = reinterpret_cast<Boxed<T>*>(self);
  std::unique_ptr<T> value(boxed->value);
  // `take_last` has to move the reference out of the box. If it left one behind, the reset below
  // could drop the last reference on this thread and make it wait, which is what the pool is there
  // to avoid.
  release_on_blocking_pool(take_last(*value));
  // Frees what is left of the box, such as the organisation's name, and has to happen before the
  // object that pointed to it is freed.
  value.reset();
  // The limited API hides the fields of a type object, so tp_free is fetched through
  // PyType_GetSlot.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type, and a custom dealloc must give it
  // back. It goes last, since dropping it may free the type.
  Py_DECREF(type);
}

void filesystem_dealloc(PyObject* self) noexcept {
  // The lambda's return type is deduced as a value, so the move really empties `v.vfs`; returning
  // a reference would leave the facade in the box.
  dealloc_releasing<FileSystemValue>(self, [](FileSystemValue& v) { return std::move(v.vfs); });
}

void watcher_dealloc(PyObject* self) noexcept {
  dealloc_releasing<WatcherValue>(self, [](WatcherValue& v) { return std::move(v); });
}

// ------------------------------------------------------------------ classes

template <auto F>
constexpr PyCFunction with_keywords() {
  // PyMethodDef stores the two-argument function type even for functions that take keywords. Going
  // through void (*)() keeps compilers from warning about the mismatched cast; the call is right
  // only if the entry also has METH_KEYWORDS.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Tells Python to call with (self, args, kwargs). It belongs with with_keywords and a function of
// three parameters; METH_NOARGS entries are called with two. The compiler cannot check that the
// flags and the function agree.
constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

// In each text, the first line up to the "--" and blank line is what Python shows as the method's
// signature, so it has to be kept in step with the Param table by hand, including names, order and
// the "*" before keyword-only arguments. The entry of nulls ends the table and must stay last.
PyMethodDef g_filesystem_methods[] = {
    // A class method: under the limited API a static method has no way to
    // reach its module's state (it gets no self and no defining class).
    {"connect", with_keywords<&fs_connect>(), kKw | METH_CLASS, "connect($type, config)\n--\n\n"},
    {"_close", &fs_close, METH_NOARGS,
     "_close($self)\n--\n\nFlush pending write buffers before the scoped mount key is revoked, then give back the "
     "caches' memory."},
    {"read", with_keywords<&fs_read>(), kKw, "read($self, path)\n--\n\nRead file contents as raw bytes."},
    {"exists", with_keywords<&fs_exists>(), kKw,
     "exists($self, path)\n--\n\nCheck if a path exists. Never raises \xe2\x80\x94 missing paths return `False`."},
    {"stat", with_keywords<&fs_stat>(), kKw,
     "stat($self, path)\n--\n\nReturn filesystem metadata, following symlinks."},
    {"lstat", with_keywords<&fs_lstat>(), kKw,
     "lstat($self, path)\n--\n\nReturn filesystem metadata without following symlinks."},
    {"readdir", with_keywords<&fs_readdir>(), kKw, "readdir($self, path)\n--\n\nList directory contents as basenames."},
    {"realpath", with_keywords<&fs_realpath>(), kKw,
     "realpath($self, path)\n--\n\nResolve the canonical absolute path, following all symlinks."},
    {"readlink", with_keywords<&fs_readlink>(), kKw,
     "readlink($self, path)\n--\n\nRead the target of a symbolic link."},
    {"resolve_path", with_keywords<&fs_resolve_path>(), kKw,
     "resolve_path($self, base, path)\n--\n\nResolve a path against a base path."},
    {"get_metadata", with_keywords<&fs_get_metadata>(), kKw,
     "get_metadata($self, path)\n--\n\n"
     "Read all metadata on `path` as a ``dict[str, str]`` (bare keys),\n"
     "including the read-only synthetic `org`/`repo` keys."},
    {"write", with_keywords<&fs_write>(), kKw,
     "write($self, path, content)\n--\n\nWrite raw bytes, creating or truncating."},
    {"append", with_keywords<&fs_append>(), kKw,
     "append($self, path, content)\n--\n\nAppend raw bytes to an existing file."},
    {"mkdir", with_keywords<&fs_mkdir>(), kKw,
     "mkdir($self, path, *, recursive=None)\n--\n\n"
     "Create a directory. `recursive=True` tolerates existing dirs and creates parents."},
    {"symlink", with_keywords<&fs_symlink>(), kKw,
     "symlink($self, target, link)\n--\n\nCreate a symbolic link at `link` pointing to `target`."},
    {"chmod", with_keywords<&fs_chmod>(), kKw,
     "chmod($self, path, mode)\n--\n\nChange file/directory permission bits."},
    {"utimes", with_keywords<&fs_utimes>(), kKw,
     "utimes($self, path, atime_ms, mtime_ms)\n--\n\n"
     "Set the access and modification times of a path in epoch milliseconds."},
    {"rm", with_keywords<&fs_rm>(), kKw,
     "rm($self, path, *, recursive=None, force=None)\n--\n\n"
     "Remove a file or directory. `recursive=True` for non-empty dirs; `force=True` silences "
     "`FileNotFoundError`."},
    {"cp", with_keywords<&fs_cp>(), kKw,
     "cp($self, src, dest, *, recursive=None)\n--\n\n"
     "Copy a file or directory. `recursive=True` required for directories."},
    {"mv", with_keywords<&fs_mv>(), kKw, "mv($self, src, dest)\n--\n\nMove (rename) a file or directory."},
    {"set_metadata", with_keywords<&fs_set_metadata>(), kKw,
     "set_metadata($self, path, entries)\n--\n\n"
     "Apply metadata changes to `path` (merge semantics). A non-``None`` value\n"
     "sets the key; ``None`` or an empty string deletes it. Keys not present\n"
     "in `entries` are left untouched. Keys are bare; naming a reserved key\n"
     "(`org`/`repo`) raises ``ValueError``."},
    {"clear_metadata", with_keywords<&fs_clear_metadata>(), kKw,
     "clear_metadata($self, path)\n--\n\n"
     "Remove all metadata on `path` in one shot. Idempotent: clearing a path\n"
     "with no metadata is a no-op. The read-only synthetic `org`/`repo` keys\n"
     "are computed, not stored, so they survive a clear."},
    {"new_change", with_keywords<&fs_new_change>(), kKw,
     "new_change($self, repo, *, bookmark=None, change_id=None, message=None)\n--\n\n"
     "Create a new change on a revision and switch to it. Exactly one of\n"
     "`bookmark` or `change_id` must be set. Returns the new change's reverse-hex ID."},
    {"edit_change", with_keywords<&fs_edit_change>(), kKw,
     "edit_change($self, repo, *, bookmark=None, change_id=None)\n--\n\n"
     "Switch to the specified revision. Exactly one of `bookmark` or\n"
     "`change_id` must be set."},
    {"current_change", with_keywords<&fs_current_change>(), kKw,
     "current_change($self, repo)\n--\n\nReturn the current checkout's change ID and commit OID."},
    {"checkpoint", with_keywords<&fs_checkpoint>(), kKw,
     "checkpoint($self, repo, message=None)\n--\n\n"
     "Flush pending writes (serializing concurrent writes and tree mutations\n"
     "in the same repo), optionally describe the current change, create a\n"
     "new descendant change, and advance bookmarks onto that descendant.\n\n"
     "Requires the current checkout to be on a bookmark. Omit `message` to\n"
     "keep the current change's description; a string (the empty one too)\n"
     "replaces it. Returns both the saved (described) change and the\n"
     "now-active descendant."},
    {"list_changes", with_keywords<&fs_list_changes>(), kKw,
     "list_changes($self, repo, *, limit=50)\n--\n\n"
     "List changes reachable from the current checkout, newest first.\n"
     "`limit=0` removes the cap."},
    {"create_bookmark", with_keywords<&fs_create_bookmark>(), kKw,
     "create_bookmark($self, repo, name)\n--\n\n"
     "Create a bookmark at the repo's current checkout without switching to it."},
    {"move_bookmark", with_keywords<&fs_move_bookmark>(), kKw,
     "move_bookmark($self, repo, name, change_id, allow_backwards=False)\n--\n\n"
     "Move an existing bookmark to point at a change."},
    {"list_bookmarks", with_keywords<&fs_list_bookmarks>(), kKw,
     "list_bookmarks($self, repo)\n--\n\nList all bookmark names for a repo."},
    {"watch", &fs_watch, METH_NOARGS,
     "watch($self)\n--\n\nFollow changes made by other writers: a watcher whose next() yields them."},
    {"bash", with_keywords<&fs_bash>(), kKw,
     "bash($self, *, env=None, cwd=None, timeout_ms=None)\n--\n\n"
     "A sandboxed bash interpreter whose filesystem is this one. Options left\n"
     "unset keep the interpreter's defaults (a 30 s timeout, 10,000 commands)."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no constructor slot, and none for garbage collection: the boxed value has no Python
// object as a member, so it cannot be part of a reference cycle. A later member that holds one
// would need traverse and clear.
PyType_Slot g_filesystem_slots[] = {
    {Py_tp_doc, const_cast<char*>("A connected nolu filesystem; made by connect().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&filesystem_dealloc)},
    {Py_tp_methods, g_filesystem_methods},
    {0, nullptr},
};

PyMethodDef g_watcher_methods[] = {
    {"next", &watcher_next, METH_NOARGS, "next($self)\n--\n\n"},
    {"close", &watcher_close, METH_NOARGS, "close($self)\n--\n\nEnd the iteration: every next() then yields None."},
    {nullptr, nullptr, 0, nullptr},
};

// Has its own dealloc, because the box holds a WatcherValue; using the filesystem's would read it
// as the wrong type.
PyType_Slot g_watcher_slots[] = {
    {Py_tp_doc, const_cast<char*>("Changes made by other writers, one by one; made by watch().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&watcher_dealloc)},
    {Py_tp_methods, g_watcher_methods},
    {0, nullptr},
};

// Forbidding instantiation matters for more than style: an object that Python made by calling the
// class would have no boxed value, and the methods and dealloc use that value without a check. The
// immutable flag keeps Python code from replacing methods on the class.
constexpr unsigned kObjectFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The size has to be that of the Boxed type that fs_of and filesystem_dealloc use for this class.
// The part of the name before the last dot becomes the class's __module__.
PyType_Spec g_filesystem_spec = {"nolu_sdk._native._NativeNoluFileSystem", sizeof(Boxed<FileSystemValue>), 0,
                                 kObjectFlags, g_filesystem_slots};
// Follows the same rule as the spec above, with WatcherValue as the type that watcher_next,
// watcher_close and watcher_dealloc unbox.
PyType_Spec g_watcher_spec = {"nolu_sdk._native._NativeNoluFileSystemWatcher", sizeof(Boxed<WatcherValue>), 0,
                              kObjectFlags, g_watcher_slots};

}  // namespace

// Stops at the first class that fails and passes its error on, in which case `watcher_type` may
// not have been set. The names given here are those the module exposes, and they match the last
// part of the names in the specs.
PyResult<void> add_filesystem_classes(PyObject* module, ModuleState& state) {
  state.filesystem_type = NOLU_TRY(add_class(module, &g_filesystem_spec, "_NativeNoluFileSystem"));
  state.watcher_type = NOLU_TRY(add_class(module, &g_watcher_spec, "_NativeNoluFileSystemWatcher"));
  return {};
}

}  // namespace nolu::py

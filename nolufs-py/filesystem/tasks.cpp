/*
 * Turns calls on the facade into tasks that yield plain results, or an error described for Python.
 * Path tasks other than too_large_task start the facade call in a plain function and pass it to a
 * coroutine (finished, exists_done or stat_done), which keeps the facade alive, awaits the call
 * and translates its result. The connect, close, change and bookmark tasks, and too_large_task,
 * are coroutines themselves and do their work in their own body. connect_task comes first, as its
 * output holds the facade that the others take.
 */
#include "filesystem/tasks.hpp"

#include "telemetry/instrument.hpp"
#include "time/system_time.hpp"

namespace nolu::py {

namespace {

// A facade result as a task result; a failure names the call's paths.
template <class T, class E>
TaskResult<T> described(Result<T, E> result, CallPaths paths = {}) {
  // The error gets its Python form here, while `paths` is at hand; calls without a path leave it
  // empty.
  if (!result) return make_unexpected(nolu_fs_err_to_py(result.error(), paths));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    // Moves the value out of the facade's result into TaskResult, which has another error type.
    return std::move(*result);
  }
}

// A facade call already made (so in its place among the calls on its
// paths), awaited by a task that keeps the facade alive, and described; a
// failure names `path` (and `other`). `held` lives as long as the call
// (a write's content).
template <class T>
platform::Task<TaskResult<T>> finished([[maybe_unused]] VfsRef vfs, platform::Task<Result<T, core::VfsError>> call,
                                       std::string path, std::string other = {},
                                       [[maybe_unused]] ContentBytes held = {}) {
  // The parameters are by value, so the coroutine frame owns them across this wait, and `path` and
  // `other` are still there when a failure has to be described. For a call with one path `other`
  // is empty.
  auto result = co_await std::move(call);
  co_return described(std::move(result), {path, other});
}

// Two steps can fail, each in its own way: a record that to_core_config rejects becomes a
// ValueError with its message, while a failed build goes through the facade's usual error mapping,
// without paths.
platform::Task<TaskResult<ConnectOutput>> connect_work(NoluConfigRecord record) {
  // Copied before the record is moved away below; the output needs it after the build.
  std::string org = record.org;
  auto config = to_core_config(std::move(record));
  if (!config) co_return make_unexpected(PyErrorDesc{PyExcKind::ValueError, std::nullopt, std::move(config).error()});
  auto builder = core::NoluVfs::builder(std::move(*config));
  auto built = co_await std::move(builder).build();
  if (!built) co_return make_unexpected(nolu_fs_err_to_py(built.error()));
  // Shared ownership lets each task hold the facade on its own, even if the caller lets go before
  // the task ends.
  co_return ConnectOutput{std::move(org), std::make_shared<core::NoluVfs>(std::move(*built))};
}

}  // namespace

// The values follow FsStatRecord's declaration order: swapping two bool members there would still
// compile and mix up the flags. At most one flag is true, and a kind other than these three leaves
// them all false.
FsStatRecord fs_stat_of(const core::INode& attrs) {
  return FsStatRecord{attrs.kind == core::INodeType::File,
                      attrs.kind == core::INodeType::Directory,
                      attrs.kind == core::INodeType::Symlink,
                      attrs.perm,
                      attrs.size,
                      epoch_ms_of(attrs.mtime)};
}

// Drops one leading prefix: "refs/heads/main" gives "main", "refs/heads/a/b" gives "a/b", and
// "refs/tags/v1" or a bare "main" comes back as it is.
std::string bookmark_name_of_ref(std::string ref) {
  constexpr std::string_view kPrefix = "refs/heads/";
  if (ref.starts_with(kPrefix)) ref.erase(0, kPrefix.size());
  return ref;
}

// The instrumented task is the whole of connect_work, so converting the config belongs to it as
// well as the build.
platform::Task<TaskResult<ConnectOutput>> connect_task(NoluConfigRecord record) {
  co_return co_await instrument_benchmark(kSpanConnect, connect_work(std::move(record)));
}

// The frame's `vfs` keeps the facade alive until the close has finished.
platform::Task<TaskResult<void>> close_task(VfsRef vfs) { co_return described(co_await vfs->close()); }

// Each call is made here, on the caller's thread, before its task exists:
// the facade gives it its place among the calls on its paths now, so a
// call made after it (a read after a cancelled write) comes after it,
// whenever either task first runs.

platform::Task<TaskResult<std::vector<std::uint8_t>>> read_task(VfsRef vfs, std::string path) {
  // The call has its own statement because the evaluation order of arguments is not fixed: inside
  // the list below, `vfs` or `path` might be moved from before the call used it.
  auto call = instrument_benchmark(kSpanRead, vfs->read_bytes(path));
  return finished(std::move(vfs), std::move(call), std::move(path));
}

namespace {

platform::Task<TaskResult<bool>> exists_done([[maybe_unused]] VfsRef vfs,
                                             platform::Task<Result<bool, core::VfsError>> call) {
  // Every failure, a relative path and a service error included, is "no".
  auto found = co_await std::move(call);
  // value_or drops the error, so the caller gets false and there is no failure to describe.
  co_return found.value_or(false);
}

// Does the work of finished for a value that changes type: the INode has to become an FsStatRecord
// once the call succeeds.
platform::Task<TaskResult<FsStatRecord>> stat_done([[maybe_unused]] VfsRef vfs,
                                                   platform::Task<Result<core::INode, core::VfsError>> call,
                                                   std::string path) {
  auto attrs = co_await std::move(call);
  if (!attrs) co_return make_unexpected(nolu_fs_err_to_py(attrs.error(), {path}));
  co_return fs_stat_of(*attrs);
}

}  // namespace

platform::Task<TaskResult<bool>> exists_task(VfsRef vfs, std::string path) {
  // The path can be moved into the call, as exists_done has no failure that would name it.
  auto call = vfs->exists(std::move(path));
  return exists_done(std::move(vfs), std::move(call));
}

platform::Task<TaskResult<FsStatRecord>> stat_task(VfsRef vfs, std::string path, bool follow) {
  // Both branches give the same task type, so stat_done serves either. `path` is not moved yet,
  // since a failure must still name it.
  auto call = follow ? vfs->stat(path) : vfs->lstat(path);
  return stat_done(std::move(vfs), std::move(call), std::move(path));
}

platform::Task<TaskResult<std::vector<std::string>>> readdir_task(VfsRef vfs, std::string path) {
  auto call = vfs->readdir(path);
  return finished(std::move(vfs), std::move(call), std::move(path));
}

platform::Task<TaskResult<std::string>> realpath_task(VfsRef vfs, std::string path) {
  auto call = vfs->realpath(path);
  return finished(std::move(vfs), std::move(call), std::move(path));
}

platform::Task<TaskResult<std::string>> readlink_task(VfsRef vfs, std::string path) {
  auto call = vfs->readlink(path);
  return finished(std::move(vfs), std::move(call), std::move(path));
}

platform::Task<TaskResult<core::XattrMap>> get_metadata_task(VfsRef vfs, std::string path) {
  auto call = vfs->get_metadata(path);
  return finished(std::move(vfs), std::move(call), std::move(path));
}

platform::Task<TaskResult<void>> write_task(VfsRef vfs, std::string path, ContentBytes content) {
  // `content` lives in the task until the write has finished.
  auto call = instrument_benchmark(kSpanWrite, vfs->write_bytes(path, content.bytes));
  // `content` is moved only after the call was given `content.bytes`; the empty braces fill the
  // place of `other`.
  return finished(std::move(vfs), std::move(call), std::move(path), {}, std::move(content));
}

platform::Task<TaskResult<void>> append_task(VfsRef vfs, std::string path, ContentBytes content) {
  auto call = instrument_benchmark(kSpanAppend, vfs->append_bytes(path, content.bytes));
  return finished(std::move(vfs), std::move(call), std::move(path), {}, std::move(content));
}

// Takes the size alone, so the content need not be carried. `append` picks the span, which puts
// the refusal under the operation the caller asked for.
platform::Task<TaskResult<void>> too_large_task(VfsRef vfs, std::string path, std::uint64_t size, bool append) {
  // Changes nothing: refused whenever it runs.
  co_return described(
      co_await instrument_benchmark(append ? kSpanAppend : kSpanWrite, vfs->refuse_too_large(path, size, append)),
      {path});
}

platform::Task<TaskResult<void>> mkdir_task(VfsRef vfs, std::string path, bool recursive) {
  auto call = vfs->mkdir(path, recursive);
  return finished(std::move(vfs), std::move(call), std::move(path));
}

platform::Task<TaskResult<void>> symlink_task(VfsRef vfs, std::string target, std::string link) {
  // `target` is given up to the call, so a failure names just the link.
  auto call = vfs->symlink(std::move(target), link);
  return finished(std::move(vfs), std::move(call), std::move(link));
}

platform::Task<TaskResult<void>> cp_task(VfsRef vfs, std::string src, std::string dest, bool recursive) {
  auto call = vfs->cp(src, dest, recursive);
  // Both paths go along, so a failure can name the source and the destination.
  return finished(std::move(vfs), std::move(call), std::move(src), std::move(dest));
}

platform::Task<TaskResult<void>> mv_task(VfsRef vfs, std::string src, std::string dest) {
  auto call = vfs->mv(src, dest);
  return finished(std::move(vfs), std::move(call), std::move(src), std::move(dest));
}

platform::Task<TaskResult<void>> chmod_task(VfsRef vfs, std::string path, std::uint32_t mode) {
  auto call = vfs->chmod(path, mode);
  return finished(std::move(vfs), std::move(call), std::move(path));
}

platform::Task<TaskResult<void>> utimes_task(VfsRef vfs, std::string path, core::WallTime atime,
                                             core::WallTime mtime) {
  auto call = vfs->utimes(path, atime, mtime);
  return finished(std::move(vfs), std::move(call), std::move(path));
}

platform::Task<TaskResult<void>> rm_task(VfsRef vfs, std::string path, bool recursive, bool force) {
  auto call = vfs->rm(path, recursive, force);
  return finished(std::move(vfs), std::move(call), std::move(path));
}

platform::Task<TaskResult<void>> set_metadata_task(VfsRef vfs, std::string path, core::MetadataEntries entries) {
  auto call = vfs->set_metadata(path, std::move(entries));
  return finished(std::move(vfs), std::move(call), std::move(path));
}

platform::Task<TaskResult<void>> clear_metadata_task(VfsRef vfs, std::string path) {
  auto call = vfs->clear_metadata(path);
  return finished(std::move(vfs), std::move(call), std::move(path));
}

// Unlike in the path tasks, the call is made inside the coroutine, so it takes its place when the
// body reaches it and not before the task exists. The parameters stay in the frame during the
// wait.
platform::Task<TaskResult<std::string>> new_change_task(VfsRef vfs, std::string org, std::string repo, vcs::Rev rev,
                                                        std::optional<std::string> message) {
  auto id = co_await instrument_benchmark(
      kSpanNewChange, vfs->new_change(std::move(org), std::move(repo), std::move(rev), std::move(message)));
  if (!id) co_return make_unexpected(nolu_fs_err_to_py(id.error()));
  co_return id->to_string();
}

platform::Task<TaskResult<std::string>> edit_change_task(VfsRef vfs, std::string org, std::string repo,
                                                         vcs::Rev rev) {
  auto id = co_await vfs->edit_change(std::move(org), std::move(repo), std::move(rev));
  if (!id) co_return make_unexpected(nolu_fs_err_to_py(id.error()));
  co_return id->to_string();
}

platform::Task<TaskResult<ChangeInfoRecord>> current_change_task(VfsRef vfs, std::string org, std::string repo) {
  auto checkout = co_await vfs->current_change(std::move(org), std::move(repo));
  if (!checkout) co_return make_unexpected(nolu_fs_err_to_py(checkout.error()));
  // The ids become text here, in the record's order: change first, then commit.
  co_return ChangeInfoRecord{checkout->change_id.to_string(), checkout->commit_id.to_string()};
}

platform::Task<TaskResult<CheckpointRecord>> checkpoint_task(VfsRef vfs, std::string org, std::string repo,
                                                            std::optional<std::string> message) {
  auto changes = co_await vfs->checkpoint(std::move(org), std::move(repo), std::move(message));
  if (!changes) co_return make_unexpected(nolu_fs_err_to_py(changes.error()));
  co_return CheckpointRecord{changes->saved.to_string(), changes->active.to_string()};
}

platform::Task<TaskResult<std::vector<ChangeInfoRecord>>> list_changes_task(VfsRef vfs, std::string org,
                                                                            std::string repo, std::uint64_t limit) {
  auto listed = co_await vfs->list_changes(std::move(org), std::move(repo), limit);
  if (!listed) co_return make_unexpected(nolu_fs_err_to_py(listed.error()));
  std::vector<ChangeInfoRecord> changes;
  changes.reserve(listed->size());
  for (auto& change : *listed) {
    // These ids are already text and are moved out of the listing, whereas current_change_task has
    // to call to_string. The facade's order is kept.
    changes.push_back(ChangeInfoRecord{std::move(change.change_id), std::move(change.commit_id)});
  }
  co_return changes;
}

platform::Task<TaskResult<void>> create_bookmark_task(VfsRef vfs, std::string org, std::string repo,
                                                      std::string name) {
  // An error is described without paths, as in the other change and bookmark tasks.
  co_return described(co_await vfs->create_bookmark(std::move(org), std::move(repo), std::move(name)));
}

platform::Task<TaskResult<void>> move_bookmark_task(VfsRef vfs, std::string org, std::string repo, std::string name,
                                                    vcs::Rev rev, bool allow_backwards) {
  co_return described(
      co_await vfs->move_bookmark(std::move(org), std::move(repo), std::move(name), std::move(rev), allow_backwards));
}

platform::Task<TaskResult<std::vector<std::string>>> list_bookmarks_task(VfsRef vfs, std::string org,
                                                                         std::string repo) {
  auto refs = co_await vfs->list_bookmarks(std::move(org), std::move(repo));
  if (!refs) co_return make_unexpected(nolu_fs_err_to_py(refs.error()));
  std::vector<std::string> names;
  names.reserve(refs->size());
  // Refs "refs/heads/main" and "refs/heads/dev" give "main" and "dev", in that order; a ref
  // without the prefix is kept whole, not skipped.
  for (auto& ref : *refs) names.push_back(bookmark_name_of_ref(std::move(ref)));
  co_return names;
}

}  // namespace nolu::py

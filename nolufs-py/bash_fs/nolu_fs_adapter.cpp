/*
 * Carries an interpreter's file operations over to the path facade. An operation normalises its
 * path or paths, awaits one facade call (the listing awaits more), and turns a failure into an I/O
 * error built from the same normalised paths the facade was given; exists has no error to report
 * and answers with a plain bool. The helpers on top translate facade nodes and times into the
 * interpreter's metadata and back. The operations share only the facade pointer, so none relies on
 * another having run first.
 */
#include "bash_fs/nolu_fs_adapter.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>

#include "errors/shell_error_map.hpp"
#include "nolu/shell/path.hpp"
#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::py {
namespace {

using shell::FileTime;
using shell::FileType;
using shell::ShellError;
using shell::IoErrorKind;

template <class T>
using ShellResult = Result<T, ShellError>;

// The span borrows the string's memory. The callers pass a by-value coroutine parameter, which
// lives in the coroutine frame, so the bytes stay valid while the facade call is suspended.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

FileTime file_time_of(core::WallTime time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  // Rounds down, not towards zero, so that the remainder is 0 to 999999999 also before the epoch:
  // -0.25 s becomes second -1 plus 750000000 ns. Truncation would leave a negative remainder,
  // which wraps in the unsigned field.
  const auto secs = floor<seconds>(since);
  return FileTime{secs.count(), static_cast<std::uint32_t>(duration_cast<nanoseconds>(since - secs).count())};
}

// The interpreter's time as the clock's; beyond the clock's range it is
// clamped (the facade does not apply times, it only resolves the path).
core::WallTime wall_time_of(FileTime time) {
  using namespace std::chrono;
  using Rep = core::WallTime::duration;
  // One second is held back because a nanosecond part is added after the clamp. With a clock
  // counting 64-bit nanoseconds the largest whole second is 9223372036, so the limit is 9223372035
  // and adding 999999999 ns still fits.
  const std::int64_t max_secs = duration_cast<seconds>(Rep::max()).count() - 1;
  const std::int64_t secs = std::clamp<std::int64_t>(time.seconds, -max_secs, max_secs);
  return core::WallTime(duration_cast<Rep>(seconds(secs)) + duration_cast<Rep>(nanoseconds(time.nanos)));
}

shell::Metadata metadata_of(const core::INode& node) {
  shell::Metadata m;
  switch (node.kind) {
    case core::INodeType::File: m.type = FileType::File; break;
    case core::INodeType::Directory: m.type = FileType::Directory; break;
    case core::INodeType::Symlink: m.type = FileType::Symlink; break;
  }
  m.size = node.size;
  // Keeps the permission bits with setuid, setgid and sticky, and drops anything above them:
  // 0100644 becomes 0644.
  m.mode = node.perm & 07777u;
  m.modified = file_time_of(node.mtime);
  // The creation time is filled with the modification time, so the two are equal in every record
  // made here.
  m.created = m.modified;
  return m;
}

// The root already ends in a slash, so "/" and "a" give "/a" and not "//a"; "/dir" and "a" give
// "/dir/a".
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

// For operations that report only success or failure: a value in the result is dropped, and an
// error is converted with the paths of the call.
template <class T>
ShellResult<void> void_or_io(const Result<T, core::VfsError>& r, CallPaths paths) {
  if (!r) return make_unexpected(nolu_fs_err_to_io(r.error(), paths));
  return {};
}

}  // namespace

shell::FsTask<std::string> NoluFs::read_file(std::string path) {
  const std::string at = shell::normalize_path(path);
  auto read = co_await vfs_->read_bytes(at);
  if (!read) co_return make_unexpected(nolu_fs_err_to_io(read.error(), {at}));
  std::string text(read->size(), '\0');
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!read->empty()) std::memcpy(text.data(), read->data(), read->size());
  if (!shell::is_valid_utf8(text)) {
    co_return make_unexpected(ShellError::io(IoErrorKind::InvalidData, std::string(kShellBinaryReadMessage)));
  }
  co_return text;
}

shell::FsTask<void> NoluFs::write_file(std::string path, std::string content) {
  const std::string at = shell::normalize_path(path);
  auto written = co_await vfs_->write_bytes(at, bytes_of(content));
  co_return void_or_io(written, {at});
}

shell::FsTask<void> NoluFs::append_file(std::string path, std::string content) {
  const std::string at = shell::normalize_path(path);
  auto appended = co_await vfs_->append_bytes(at, bytes_of(content));
  co_return void_or_io(appended, {at});
}

shell::FsTask<void> NoluFs::make_dir(std::string path, bool recursive) {
  const std::string at = shell::normalize_path(path);
  auto made = co_await vfs_->mkdir(at, recursive);
  co_return void_or_io(made, {at});
}

shell::FsTask<void> NoluFs::remove(std::string path, bool recursive) {
  const std::string at = shell::normalize_path(path);
  auto removed = co_await vfs_->rm(at, recursive, /*force=*/false);
  co_return void_or_io(removed, {at});
}

shell::FsTask<shell::Metadata> NoluFs::status(std::string path) {
  const std::string at = shell::normalize_path(path);
  auto node = co_await vfs_->lstat(at);
  if (!node) co_return make_unexpected(nolu_fs_err_to_io(node.error(), {at}));
  co_return metadata_of(*node);
}

shell::FsTask<std::vector<shell::DirEntry>> NoluFs::read_dir(std::string path) {
  std::string dir = shell::normalize_path(path);
  auto listed = co_await vfs_->readdir_with_file_types(dir);
  if (!listed) co_return make_unexpected(nolu_fs_err_to_io(listed.error(), {dir}));
  std::vector<shell::DirEntry> entries;
  entries.reserve(listed->size());
  for (core::VfsDirEntry& entry : *listed) {
    // The entry's own status, not the listing's kind. One entry never
    // empties the listing: an entry gone since the listing is left out, and
    // one whose status fails otherwise is listed with the listing's kind
    // alone.
    auto node = co_await vfs_->lstat(join_path(dir, entry.name));
    // Filled by one of two branches below; the third skips the entry before anything is added.
    shell::Metadata meta;
    if (node) {
      meta = metadata_of(*node);
    } else if (node.error().is<core::VfsError::NotFound>()) {
      continue;
    } else {
      // Only the kind comes from the listing. Size, mode and times are whatever a
      // default-constructed node holds, so they say nothing about the real entry.
      core::INode listed_only;
      listed_only.kind = entry.kind;
      meta = metadata_of(listed_only);
    }
    // The name is moved out only here, after join_path has used it for the status call.
    entries.push_back(shell::DirEntry{std::move(entry.name), meta});
  }
  // The order is by byte value, with no regard to locale or case: "B" (0x42) sorts before "a"
  // (0x61).
  std::stable_sort(entries.begin(), entries.end(),
                   [](const shell::DirEntry& a, const shell::DirEntry& b) { return a.name < b.name; });
  co_return entries;
}

platform::Task<bool> NoluFs::exists(std::string path) {
  auto found = co_await vfs_->exists(shell::normalize_path(path));
  // A failed lookup counts as absent, so a caller cannot tell an error from a missing path here.
  co_return found.value_or(false);
}

shell::FsTask<void> NoluFs::rename(std::string from, std::string to) {
  const std::string source = shell::normalize_path(from);
  const std::string destination = shell::normalize_path(to);
  auto moved = co_await vfs_->mv(source, destination);
  // Both paths go to the error conversion, source first, since either one can be the cause of the
  // failure.
  co_return void_or_io(moved, {source, destination});
}

shell::FsTask<void> NoluFs::copy(std::string from, std::string to) {
  const std::string source = shell::normalize_path(from);
  const std::string destination = shell::normalize_path(to);
  auto copied = co_await vfs_->cp(source, destination, /*recursive=*/false);
  co_return void_or_io(copied, {source, destination});
}

shell::FsTask<void> NoluFs::symlink(std::string target, std::string link) {
  const std::string at = shell::normalize_path(link);
  // The target goes through as written, because a relative one such as "../lib" is resolved from
  // the link's directory and normalising it would change its meaning. Only the link's own path is
  // normalised and named in an error.
  auto made = co_await vfs_->symlink(std::move(target), at);
  co_return void_or_io(made, {at});
}

shell::FsTask<std::string> NoluFs::read_link(std::string path) {
  const std::string at = shell::normalize_path(path);
  auto target = co_await vfs_->readlink(at);
  if (!target) co_return make_unexpected(nolu_fs_err_to_io(target.error(), {at}));
  co_return std::move(*target);
}

shell::FsTask<void> NoluFs::set_mode(std::string path, std::uint32_t mode) {
  const std::string at = shell::normalize_path(path);
  auto changed = co_await vfs_->chmod(at, mode);
  co_return void_or_io(changed, {at});
}

shell::FsTask<void> NoluFs::set_modified(std::string path, shell::FileTime time) {
  const core::WallTime when = wall_time_of(time);
  const std::string at = shell::normalize_path(path);
  auto changed = co_await vfs_->utimes(at, when, when);
  co_return void_or_io(changed, {at});
}

}  // namespace nolu::py

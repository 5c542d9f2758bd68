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

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

FileTime file_time_of(core::WallTime time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  const auto secs = floor<seconds>(since);
  return FileTime{secs.count(), static_cast<std::uint32_t>(duration_cast<nanoseconds>(since - secs).count())};
}

// The interpreter's time as the clock's; beyond the clock's range it is
// clamped (the facade does not apply times, it only resolves the path).
core::WallTime wall_time_of(FileTime time) {
  using namespace std::chrono;
  using Rep = core::WallTime::duration;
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
  m.mode = node.perm & 07777u;
  m.modified = file_time_of(node.mtime);
  m.created = m.modified;
  return m;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

template <class T>
ShellResult<void> void_or_io(const Result<T, core::VfsError>& r) {
  if (!r) return make_unexpected(nolu_fs_err_to_io(r.error()));
  return {};
}

}  // namespace

shell::FsTask<std::string> NoluFs::read_file(std::string path) {
  auto read = co_await vfs_->read_bytes(shell::normalize_path(path));
  if (!read) co_return make_unexpected(nolu_fs_err_to_io(read.error()));
  std::string text(read->size(), '\0');
  if (!read->empty()) std::memcpy(text.data(), read->data(), read->size());
  if (!shell::is_valid_utf8(text)) {
    co_return make_unexpected(ShellError::io(IoErrorKind::InvalidData, std::string(kShellBinaryReadMessage)));
  }
  co_return text;
}

shell::FsTask<void> NoluFs::write_file(std::string path, std::string content) {
  auto written = co_await vfs_->write_bytes(shell::normalize_path(path), bytes_of(content));
  co_return void_or_io(written);
}

shell::FsTask<void> NoluFs::append_file(std::string path, std::string content) {
  auto appended = co_await vfs_->append_bytes(shell::normalize_path(path), bytes_of(content));
  co_return void_or_io(appended);
}

shell::FsTask<void> NoluFs::make_dir(std::string path, bool recursive) {
  auto made = co_await vfs_->mkdir(shell::normalize_path(path), recursive);
  co_return void_or_io(made);
}

shell::FsTask<void> NoluFs::remove(std::string path, bool recursive) {
  auto removed = co_await vfs_->rm(shell::normalize_path(path), recursive, /*force=*/false);
  co_return void_or_io(removed);
}

shell::FsTask<shell::Metadata> NoluFs::status(std::string path) {
  auto node = co_await vfs_->lstat(shell::normalize_path(path));
  if (!node) co_return make_unexpected(nolu_fs_err_to_io(node.error()));
  co_return metadata_of(*node);
}

shell::FsTask<std::vector<shell::DirEntry>> NoluFs::read_dir(std::string path) {
  std::string dir = shell::normalize_path(path);
  auto listed = co_await vfs_->readdir_with_file_types(dir);
  if (!listed) co_return make_unexpected(nolu_fs_err_to_io(listed.error()));
  std::vector<shell::DirEntry> entries;
  entries.reserve(listed->size());
  for (core::VfsDirEntry& entry : *listed) {
    // The entry's own status, not the listing's kind: an entry that went
    // since the listing fails the whole listing.
    auto node = co_await vfs_->lstat(join_path(dir, entry.name));
    if (!node) co_return make_unexpected(nolu_fs_err_to_io(node.error()));
    entries.push_back(shell::DirEntry{std::move(entry.name), metadata_of(*node)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const shell::DirEntry& a, const shell::DirEntry& b) { return a.name < b.name; });
  co_return entries;
}

platform::Task<bool> NoluFs::exists(std::string path) {
  auto found = co_await vfs_->exists(shell::normalize_path(path));
  co_return found.value_or(false);
}

shell::FsTask<void> NoluFs::rename(std::string from, std::string to) {
  auto moved = co_await vfs_->mv(shell::normalize_path(from), shell::normalize_path(to));
  co_return void_or_io(moved);
}

shell::FsTask<void> NoluFs::copy(std::string from, std::string to) {
  auto copied = co_await vfs_->cp(shell::normalize_path(from), shell::normalize_path(to), /*recursive=*/false);
  co_return void_or_io(copied);
}

shell::FsTask<void> NoluFs::symlink(std::string target, std::string link) {
  auto made = co_await vfs_->symlink(std::move(target), shell::normalize_path(link));
  co_return void_or_io(made);
}

shell::FsTask<std::string> NoluFs::read_link(std::string path) {
  auto target = co_await vfs_->readlink(shell::normalize_path(path));
  if (!target) co_return make_unexpected(nolu_fs_err_to_io(target.error()));
  co_return std::move(*target);
}

shell::FsTask<void> NoluFs::set_mode(std::string path, std::uint32_t mode) {
  auto changed = co_await vfs_->chmod(shell::normalize_path(path), mode);
  co_return void_or_io(changed);
}

shell::FsTask<void> NoluFs::set_modified(std::string path, shell::FileTime time) {
  const core::WallTime when = wall_time_of(time);
  auto changed = co_await vfs_->utimes(shell::normalize_path(path), when, when);
  co_return void_or_io(changed);
}

}  // namespace nolu::py

#pragma once
// The tasks of the filesystem's awaitable methods: each holds a shared
// reference to the facade (so the facade outlives the Python object while a
// task runs) and its converted arguments, runs one facade or inode-layer
// operation, and describes a failure for Python. Python-free.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/conversion.hpp"
#include "errors/error_desc.hpp"
#include "filesystem/records.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/path_query.hpp"
#include "nolu_data/repo_state.hpp"
#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::py {

using VfsRef = std::shared_ptr<core::NoluVfs>;

// The content of a write as its task holds it: the bytes, and what keeps
// them alive until the task drops it: a copy of their own, taken at the
// call, or the caller's bytes object itself (immutable; released where
// that may be done). Never a caller's buffer kept exported: the caller's
// object is its own again once the call returns.
struct ContentBytes {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> owner;

  [[nodiscard]] static ContentBytes owning(std::vector<std::uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return ContentBytes{std::span<const std::uint8_t>(*owned), std::move(owned)};
  }
  [[nodiscard]] static ContentBytes owning(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size) {
    std::shared_ptr<const std::uint8_t[]> owned(std::move(bytes));
    return ContentBytes{std::span<const std::uint8_t>(owned.get(), size), std::move(owned)};
  }
};

// What `connect` hands to the delivery: the organisation and the facade.
struct ConnectOutput {
  std::string org;
  VfsRef vfs;
};

[[nodiscard]] platform::Task<TaskResult<ConnectOutput>> connect_task(NoluConfigRecord record);
[[nodiscard]] platform::Task<TaskResult<void>> close_task(VfsRef vfs);

[[nodiscard]] platform::Task<TaskResult<std::vector<std::uint8_t>>> read_task(VfsRef vfs, std::string path);
[[nodiscard]] platform::Task<TaskResult<bool>> exists_task(VfsRef vfs, std::string path);
[[nodiscard]] platform::Task<TaskResult<FsStatRecord>> stat_task(VfsRef vfs, std::string path, bool follow);
[[nodiscard]] platform::Task<TaskResult<std::vector<std::string>>> readdir_task(VfsRef vfs, std::string path);
[[nodiscard]] platform::Task<TaskResult<std::string>> realpath_task(VfsRef vfs, std::string path);
[[nodiscard]] platform::Task<TaskResult<std::string>> readlink_task(VfsRef vfs, std::string path);
[[nodiscard]] platform::Task<TaskResult<void>> write_task(VfsRef vfs, std::string path, ContentBytes content);
[[nodiscard]] platform::Task<TaskResult<void>> append_task(VfsRef vfs, std::string path, ContentBytes content);
// A write (or, with `append`, an append) of content the facade knew too
// large at the call (NoluVfs::known_too_large): its refusal, with only the
// content's size.
[[nodiscard]] platform::Task<TaskResult<void>> too_large_task(VfsRef vfs, std::string path, std::uint64_t size,
                                                              bool append);
[[nodiscard]] platform::Task<TaskResult<void>> mkdir_task(VfsRef vfs, std::string path, bool recursive);
[[nodiscard]] platform::Task<TaskResult<void>> symlink_task(VfsRef vfs, std::string target, std::string link);
[[nodiscard]] platform::Task<TaskResult<void>> cp_task(VfsRef vfs, std::string src, std::string dest,
                                                       bool recursive);
[[nodiscard]] platform::Task<TaskResult<void>> mv_task(VfsRef vfs, std::string src, std::string dest);
[[nodiscard]] platform::Task<TaskResult<void>> chmod_task(VfsRef vfs, std::string path, std::uint32_t mode);
[[nodiscard]] platform::Task<TaskResult<void>> utimes_task(VfsRef vfs, std::string path, core::WallTime atime,
                                                           core::WallTime mtime);
[[nodiscard]] platform::Task<TaskResult<void>> rm_task(VfsRef vfs, std::string path, bool recursive, bool force);
[[nodiscard]] platform::Task<TaskResult<core::XattrMap>> get_metadata_task(VfsRef vfs, std::string path);
[[nodiscard]] platform::Task<TaskResult<void>> set_metadata_task(VfsRef vfs, std::string path,
                                                                 core::MetadataEntries entries);
[[nodiscard]] platform::Task<TaskResult<void>> clear_metadata_task(VfsRef vfs, std::string path);

[[nodiscard]] platform::Task<TaskResult<std::string>> new_change_task(VfsRef vfs, std::string org, std::string repo,
                                                                      vcs::Rev rev,
                                                                      std::optional<std::string> message);
[[nodiscard]] platform::Task<TaskResult<std::string>> edit_change_task(VfsRef vfs, std::string org, std::string repo,
                                                                       vcs::Rev rev);
[[nodiscard]] platform::Task<TaskResult<ChangeInfoRecord>> current_change_task(VfsRef vfs, std::string org,
                                                                               std::string repo);
[[nodiscard]] platform::Task<TaskResult<CheckpointRecord>> checkpoint_task(VfsRef vfs, std::string org,
                                                                          std::string repo,
                                                                          std::optional<std::string> message);
[[nodiscard]] platform::Task<TaskResult<std::vector<ChangeInfoRecord>>> list_changes_task(VfsRef vfs, std::string org,
                                                                                          std::string repo,
                                                                                          std::uint64_t limit);
[[nodiscard]] platform::Task<TaskResult<void>> create_bookmark_task(VfsRef vfs, std::string org, std::string repo,
                                                                    std::string name);
[[nodiscard]] platform::Task<TaskResult<void>> move_bookmark_task(VfsRef vfs, std::string org, std::string repo,
                                                                  std::string name, vcs::Rev rev,
                                                                  bool allow_backwards);
[[nodiscard]] platform::Task<TaskResult<std::vector<std::string>>> list_bookmarks_task(VfsRef vfs, std::string org,
                                                                                       std::string repo);

// A bookmark's ref name without its leading "refs/heads/" (a name that does
// not start with it is kept whole).
[[nodiscard]] std::string bookmark_name_of_ref(std::string ref);

}  // namespace nolu::py
